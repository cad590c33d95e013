#pragma once
// Shared by the backend and service-callback tests: a state over a temp
// folder with an in-memory store, and cloud clients aimed at the fake.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/account/session.h"
#include "app/jobs/backend.h"
#include "app/jobs/backend_test_hooks.h"
#include "tests/app/app_support.h"
#include "tests/engine/cloud_test_util.h"
#include "tests/fakes/fake_cloud.h"

namespace orvek::jobs_test {

inline constexpr const char* kApiKey = "key-123";

// Every client choose_backend makes reaches `fake`, with a 10 ms wait unit.
// Removed again on destruction.
class FakeCloudMaker {
 public:
  explicit FakeCloudMaker(const fakes::FakeCloud& fake) {
    set_cloud_client_maker(
        [options = cloud_test::options_for(fake)](CloudConfig config) {
          return make_cloud_client_for_tests(std::move(config), options);
        });
  }
  ~FakeCloudMaker() { set_cloud_client_maker(nullptr); }
  FakeCloudMaker(const FakeCloudMaker&) = delete;
  FakeCloudMaker& operator=(const FakeCloudMaker&) = delete;
};

struct StateWithStore {
  std::shared_ptr<fakes::MemoryCredentialStore> store = std::make_shared<fakes::MemoryCredentialStore>();
  std::shared_ptr<AppState> state;

  StateWithStore(const std::filesystem::path& dir, Settings settings, bool with_key) {
    state = app_test::make_state(dir, {}, signed_out_client(store), std::move(settings));
    if (with_key) {
      auto stored = set_api_key_entry(*state->sign_in_session, kApiKey);
      EXPECT_TRUE(stored.ok()) << (stored.ok() ? "" : stored.error());
    }
  }
};

inline Settings cloud_settings(const std::string& base_url) {
  Settings s = default_settings();
  s.mode = TranscriptionMode::Cloud;
  s.cloud_base_url = base_url;
  return s;
}

}  // namespace orvek::jobs_test
