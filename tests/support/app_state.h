#pragma once
// A fresh application state over a data folder: signed out, analytics off,
// default settings. The stand-in for what the setup hook makes.

#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "app/account_test_hooks.h"
#include "app/analytics_test_hooks.h"
#include "app/lib/settings.h"
#include "app/lib/state.h"
#include "tests/fakes/memory_credential_store.h"

namespace orvek::testing {

inline std::shared_ptr<AppState> test_state(const std::filesystem::path& dir, std::vector<Entry> jobs = {}) {
  return std::make_shared<AppState>(dir, std::move(jobs),
                                    signed_out_client(std::make_shared<fakes::MemoryCredentialStore>()),
                                    analytics_without_sender(false), default_settings());
}

}  // namespace orvek::testing
