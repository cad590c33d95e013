#pragma once
// Test entry of the program: run_app with another context builder, and an
// observer called after the exit callback.

#include <functional>

#include "platform/web_app.h"

namespace orvek {

struct ProgramTestHooks {
  std::function<platform::AppContext()> build_context;  // none: the built-in context
  std::function<void()> after_exit_callback;
};

[[noreturn]] void run_app_with_hooks(ProgramTestHooks hooks);

}  // namespace orvek
