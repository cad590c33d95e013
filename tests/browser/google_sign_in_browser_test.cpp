// The Google sign-in with a real browser (Debian's chromium, headless): it
// opens the authorize address, follows the service's and the site's
// redirects to the listener and shows the answer page.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <thread>

#include "app/account/google.h"
#include "app/account/session.h"
#include "app/account/session_test_hooks.h"
#include "tests/fakes/fake_auth.h"
#include "tests/fakes/memory_credential_store.h"
#include "tests/support/test_files.h"

namespace orvek {
namespace {

// Runs a whole Google sign-in against a local fake cloud. The session client is built with the
// fake's addresses and an in-memory credential store, and it yields the authorize address. One
// thread then waits for the redirect while the test's own thread drives headless chromium through
// it. Both sides must run at once, because the browser's last redirect needs the waiting side to
// answer it. The outcome is read only after that thread is joined.
constexpr std::string_view kKey = "sb_publishable_TESTKEY0123456789abcdefghijklmn";

// The page chromium ends on, as its DOM.
std::string dump_dom(const std::string& url, const std::filesystem::path& profile) {
  // The single quotes keep the shell from splitting the address at '&', so neither the address nor
  // the profile path may hold a single quote. The timeout bounds the read loop below, which ends
  // only when the command closes its output.
  const std::string command =
      "timeout 90 chromium --headless --no-sandbox --disable-gpu --disable-dev-shm-usage --no-first-run "
      "--disable-background-networking --disable-component-update --disable-sync --disable-default-apps "
      "--user-data-dir='" + profile.string() + "' --dump-dom '" + url + "' 2>/dev/null";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  ::pclose(pipe);
  return out;
}

TEST(GoogleSignInBrowser, ChromiumFollowsTheRedirectsAndShowsTheSignedInPage) {
  testing::FakeAuth fake{std::string(kKey)};
  ASSERT_TRUE(fake.cloud().running()) << fake.cloud().start_error();
  auto store = std::make_shared<testing::MemoryCredentialStore>();
  AccountTestHooks hooks;
  hooks.settings.auth_base_url = fake.origin();
  hooks.settings.site_base_url = fake.cloud().local_url();
  hooks.settings.publishable_key = std::string(kKey);
  hooks.store = store;
  auto client = load_session_for_tests(std::move(hooks));
  auto pending = build_google_auth_url(*client);
  ASSERT_TRUE(pending.ok()) << pending.error();
  // Copied out first, because the thread below takes the pending sign-in by move.
  const std::string url = pending->authorize_url;

  std::atomic<bool> cancel{false};
  std::optional<Result<AccountInfo, std::string>> result;
  std::thread wait([&, p = std::move(*pending)]() mutable {
    result.emplace(wait_for_google_redirect(*client, std::move(p), cancel));
  });
  testing::TempDir profile;
  const std::string dom = dump_dom(url, profile.path());
  cancel = true;  // ends the wait should the browser never have arrived
  // The thread writes to locals of this test, so it is joined before any check that could return
  // early.
  wait.join();

  EXPECT_NE(dom.find("You're signed in"), std::string::npos) << dom.substr(0, 2000);
  EXPECT_NE(dom.find("You're signed in \u00b7 Orvek Lumetra</title>"), std::string::npos);
  ASSERT_TRUE(result && result->ok()) << (result ? result->error() : "no result");
  EXPECT_EQ((*result)->email, "g.user@example.com");
  EXPECT_TRUE(store->get(kCredentialService, kSessionEntry).has_value());
}

}  // namespace
}  // namespace orvek
