#pragma once
// Test entry of the program: run_app with another context builder.

#include <functional>

#include "platform/web_app.h"

namespace orvek {

[[noreturn]] void run_app_with_context(std::function<platform::AppContext()> build);

}  // namespace orvek
