#pragma once
// Shared by the account tests: an AuthClient over the in-memory store, one
// over a fake authentication service, and calls through the dispatcher whose
// answers are awaited across threads (a task row answers from a thread of
// its own).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/account/email.h"
#include "app/account/session.h"
#include "app/account/session_test_hooks.h"
#include "app/shell/dispatcher.h"
#include "platform/bridge.h"
#include "tests/app/app_support.h"
#include "tests/fakes/fake_auth.h"
#include "tests/fakes/memory_credential_store.h"

namespace orvek::testing {

inline constexpr std::string_view kTestPublishableKey = "sb_publishable_TESTKEY0123456789abcdefghijklmn";
inline constexpr std::string_view kTestSupportEmail = "help@orvek.invalid";

inline Session sample_session(std::string suffix = "") {
  return Session{"access-1" + suffix, "refresh-1" + suffix, 1700000000, "user-1" + suffix, "a@b.example"};
}

inline std::shared_ptr<AuthClient> client_over(std::shared_ptr<MemoryCredentialStore> store,
                                               std::string base_url = "") {
  AccountTestHooks hooks;
  hooks.settings.auth_base_url = std::move(base_url);
  hooks.settings.publishable_key = std::string(kTestPublishableKey);
  hooks.settings.support_email = std::string(kTestSupportEmail);
  hooks.store = std::move(store);
  return load_session_for_tests(std::move(hooks));
}

inline AccountTestHooks hooks_for(const FakeAuth& fake, std::shared_ptr<platform::CredentialStore> store) {
  AccountTestHooks hooks;
  hooks.settings.auth_base_url = fake.origin();
  hooks.settings.publishable_key = std::string(kTestPublishableKey);
  hooks.settings.support_email = std::string(kTestSupportEmail);
  hooks.store = std::move(store);
  return hooks;
}

// Holds requests whose target starts with `prefix` once they are logged,
// until opened. As a fake's check_request it refuses nothing. Open it
// before the fake stops: a held connection thread would keep stop() waiting.
class RequestGate {
 public:
  explicit RequestGate(std::string prefix) : prefix_(std::move(prefix)) {}
  std::optional<Reply> hold(const RecordedRequest& r) {
    if (r.target.rfind(prefix_, 0) != 0) return std::nullopt;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return open_; });
    return std::nullopt;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::string prefix_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// A full e-mail sign-in against the fake: a code asked for, read from the
// fake's mailbox, and verified.
inline Result<AccountInfo, std::string> sign_in_by_mail(FakeAuth& fake, AuthClient& client,
                                                        const std::string& email) {
  auto sent = send_email_code(client, email);
  if (!sent) return fail(sent.error());
  auto codes = fake.mailbox(email);
  if (codes.empty()) return fail(std::string("no code in the mailbox"));
  return verify_email_code(client, email, codes.back());
}

inline std::string bearer_of(const RecordedRequest& r) {
  const std::string* h = r.header("authorization");
  return h == nullptr ? std::string() : *h;
}

// Dispatches `name` with a JSON payload; the answer lands in the result.
inline std::shared_ptr<AwaitedReply> dispatch_awaited(Dispatcher& dispatcher, const std::string& name,
                                                      const std::string& payload) {
  CapturedCall c(name, payload);
  if (!dispatch_command(dispatcher, c.call)) c.envelope->set("not handled");
  return c.envelope;
}

inline std::string call_awaited(Dispatcher& dispatcher, const std::string& name, const std::string& payload = "{}") {
  return dispatch_awaited(dispatcher, name, payload)->wait();
}

}  // namespace orvek::testing
