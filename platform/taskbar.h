#pragma once
// The progress indicator on the application's launcher entry.

#include <cstdint>
#include <optional>

namespace orvek::platform {

inline constexpr const char* kLauncherEntryUri = "application://ai.orvek.captions.desktop";

// A percentage shows the indicator at that value; none removes it. Sent as
// com.canonical.Unity.LauncherEntry.Update on the session bus; without a bus
// nothing happens. Any thread; never blocks on the bus.
void set_taskbar_progress(std::optional<std::uint64_t> percent);

}  // namespace orvek::platform
