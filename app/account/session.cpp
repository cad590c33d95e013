/*
 * Holds the signed-in session in memory, with a copy in the credential store, and manages the
 * stored API key beside it. load_session reads the store once and builds the shared AuthClient;
 * from then on readers get copies from memory, and store_session changes the store first and the
 * memory second. The store calls go through guarded, so a store that throws looks to the callers
 * like one that returned an error. The API key is not cached: each request for it reads the store
 * again.
 */
#include "app/account/session.h"

#include <cstdio>
#include <exception>
#include <utility>

#include "base/http.h"
#include "platform/opener.h"
#include "base/json.h"
#include "base/utf8.h"

#ifndef ORVEK_AUTH_BASE_URL
#error "ORVEK_AUTH_BASE_URL must be set by the build"
#endif
#ifndef ORVEK_AUTH_PUBLISHABLE_KEY
#error "ORVEK_AUTH_PUBLISHABLE_KEY must be set by the build"
#endif
#ifndef ORVEK_SUPPORT_EMAIL
#error "ORVEK_SUPPORT_EMAIL must be set by the build"
#endif

namespace orvek {
namespace {

using platform::CredentialError;
using platform::CredentialErrorKind;

// A store that throws is reported like one that failed, so a fault in it
// never ends a command or the status writer.
template <class F>
auto guarded(F&& call) -> decltype(call()) {
  // The result type is the one of the wrapped call, so that call must return a Result or Status
  // that a failed CredentialError converts to.
  try {
    return call();
  } catch (const std::exception& e) {
    return fail(CredentialError{CredentialErrorKind::PlatformFailure, e.what(), {}, 0});
  } catch (...) {
    return fail(CredentialError{CredentialErrorKind::PlatformFailure, "unknown error", {}, 0});
  }
}

// The stored text is a JSON object with the five keys; the reader's array
// form is not a stored session.
std::optional<Session> read_stored_session(std::string_view text) {
  auto parsed = json::parse(text);
  // Without the kind check json::read would also take a session written as an array of five
  // values.
  if (!parsed || parsed->kind() != json::Kind::Object) return std::nullopt;
  auto session = json::read<Session>(*parsed);
  if (!session) return std::nullopt;
  return std::move(*session);
}

}  // namespace

std::string serialize_account(const AccountInfo& account) { return json::to_compact(account); }

const AuthSettings& build_auth_settings() {
  // Built once, on the first call, even if several threads arrive together; later calls return the
  // same object.
  static const AuthSettings settings{ORVEK_AUTH_BASE_URL, ORVEK_AUTH_PUBLISHABLE_KEY, ORVEK_SUPPORT_EMAIL,
                                     std::string(platform::site_base_url())};
  return settings;
}

AuthClient::AuthClient(AuthConfig config, std::optional<Session> session)
    : config_(std::move(config)), session_(std::move(session)) {}

std::uint64_t AuthClient::unix_now() const {
  if (config_.unix_now) return config_.unix_now();
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 counts as 0 rather than wrapping round to a huge unsigned number,
  // which would make every session look expired.
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

std::optional<Session> AuthClient::session() const {
  std::lock_guard lock(session_mutex_);
  return session_;
}

void AuthClient::replace_session(std::optional<Session> next) {
  std::lock_guard lock(session_mutex_);
  session_ = std::move(next);
}

std::shared_ptr<AuthClient> load_session(AuthConfig config) {
  std::optional<Session> session;
  if (config.store) {
    auto stored = guarded([&] {
      return config.store->read(kCredentialService, kSessionEntry, platform::Unlock::MayPrompt);
    });
    // A failed read and a text that is no session both leave the client signed out, and nothing is
    // written back.
    if (stored) session = read_stored_session(*stored);
  }
  return std::make_shared<AuthClient>(std::move(config), std::move(session));
}

std::shared_ptr<AuthClient> load_session() {
  AuthConfig config;
  config.settings = build_auth_settings();
  config.store = platform::system_credential_store();
  // Each send takes a fresh handle, so no connection outlives a request.
  http::ClientOptions options;
  options.timeout = config.request_limit;
  options.whole_request = true;
  auto client = http::Client::make(std::move(options));
  // When no client can be made, http stays null and the account still loads; only its requests
  // fail.
  if (client) config.http = std::move(*client);
  return load_session(std::move(config));
}

std::string_view store_failure_kind(const CredentialError& error) {
  switch (error.kind) {
    case CredentialErrorKind::PlatformFailure: return "platform failure";
    case CredentialErrorKind::NoAccess: return "no access";
    case CredentialErrorKind::NoEntry: return "no entry";
    case CredentialErrorKind::TooLong: return "too long";
    default: return "other";
  }
}

std::optional<CredentialError> store_session(AuthClient& client, std::optional<Session> session) {
  // The store is called before the session lock is taken, never under it.
  Status<CredentialError> stored = guarded([&]() -> Status<CredentialError> {
    if (session) return client.store().write(kCredentialService, kSessionEntry, json::to_compact(*session));
    return client.store().remove(kCredentialService, kSessionEntry);
  });
  std::optional<CredentialError> failure;
  if (!stored) {
    failure = std::move(stored).error();
    std::string line = "keychain: the sign-in could not be saved (" + std::string(store_failure_kind(*failure)) + ")\n";
    std::fputs(line.c_str(), stderr);
  }
  // The lambda above only read the session, so it can be moved now. Memory follows even after a
  // failed write: the user is then signed in or out for this run, though the store may still hold
  // the old entry.
  client.replace_session(std::move(session));
  return failure;
}

std::optional<AccountInfo> current_account(const AuthClient& client) {
  auto session = client.session();
  if (!session) return std::nullopt;
  return AccountInfo{std::move(session->user_id), std::move(session->email)};
}

Status<std::string> set_api_key_entry(const AuthClient& client, std::string_view key) {
  std::string_view trimmed = trim_white_space(key);
  if (trimmed.empty()) return fail(std::string("the API key is empty"));
  auto written = guarded([&] { return client.store().write(kCredentialService, kApiKeyEntry, trimmed); });
  if (!written) return fail(written.error().text());
  return Ok{};
}

Status<std::string> delete_api_key_entry(const AuthClient& client) {
  auto removed = guarded([&] { return client.store().remove(kCredentialService, kApiKeyEntry); });
  // Having nothing to remove is the state the caller asked for.
  if (!removed && removed.error().kind != CredentialErrorKind::NoEntry) return fail(removed.error().text());
  return Ok{};
}

std::optional<std::string> get_api_key_entry(const AuthClient& client) {
  // This read must not raise the unlock prompt; if it fails for that or any other reason, the
  // answer is the same as for no key.
  auto stored = guarded([&] { return client.store().read(kCredentialService, kApiKeyEntry, platform::Unlock::Never); });
  if (!stored) return std::nullopt;
  // Trimmed as set_api_key_entry stores it: a key written around this
  // program with a line end would otherwise fail every request's header.
  std::string_view trimmed = trim_white_space(*stored);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace orvek
