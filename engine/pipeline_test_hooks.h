#pragma once
// For tests only: seams inside the run pipeline. Production code never
// includes this header and never sets them.

#include <cstddef>
#include <filesystem>
#include <functional>

namespace orvek {

// Called by save_run_state after the temporary file is written and synced
// and before it is renamed over the run-state file. Process-wide; pass an
// empty function to remove it.
using RunStateSaveHook =
    std::function<void(const std::filesystem::path& temp, const std::filesystem::path& target)>;
void set_run_state_save_hook(RunStateSaveHook hook);

// Runs waiting in acquire_active_run right now.
std::size_t active_run_waiters();

}  // namespace orvek
