#pragma once
// The program's entry and the application context build; the one-time
// setup is in setup.h.

#include <cstddef>
#include <optional>

#include "platform/web_app.h"

namespace orvek {

inline constexpr std::size_t kContextStackSize = 8u << 20;
inline constexpr int kFailedStartCode = 101;
inline constexpr const char* kAlreadyRunning = "Orvek Lumetra is already running.";

// The built-in description of the application: identity, the window "main",
// its page policy and the page files of ui/.
platform::AppContext generated_context();

// Called by main; never returns.
[[noreturn]] void app_main();

// Builds and runs the application; ends the process with its exit code.
[[noreturn]] void run_app();

// The context creation thread's body: the context, or none when building it threw.
std::optional<platform::AppContext> run_context_creation();

}  // namespace orvek
