#pragma once
// The one builder of an application state over a data folder for tests and
// benches: signed out over a memory store, analytics off, default settings,
// unless the caller hands its own.

#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "app/account/session_test_hooks.h"
#include "app/analytics/analytics_test_hooks.h"
#include "app/state/settings.h"
#include "app/state/state.h"
#include "tests/fakes/memory_credential_store.h"

namespace orvek::testing {

inline std::shared_ptr<AppState> make_state(const std::filesystem::path& data_dir, std::vector<Entry> jobs = {},
                                            std::shared_ptr<AuthClient> auth = nullptr,
                                            Settings settings = default_settings(),
                                            std::shared_ptr<Analytics> analytics = nullptr) {
  if (!auth) auth = signed_out_client(std::make_shared<testing::MemoryCredentialStore>());
  if (!analytics) analytics = analytics_without_sender(false);
  return std::make_shared<AppState>(data_dir, std::move(jobs), std::move(auth), std::move(analytics),
                                    std::move(settings));
}

}  // namespace orvek::testing
