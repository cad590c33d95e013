#pragma once
// Test-only entries into WebApp; production code never includes this.

#include <chrono>
#include <functional>
#include <string>

#include "platform/web_app.h"

namespace orvek::platform::test_hooks {

void* web_view(WebApp& app);  // WebKitWebView*
// Lets the view navigate to addresses starting with `prefix` (a second test
// scheme whose documents must still be refused by the bridge).
void allow_navigation(WebApp& app, std::string prefix);
int refused_navigations(WebApp& app);
int process_ends(WebApp& app);
// `each` gets every page message's handling time on the main thread, from
// the handler's start to its return: the message read, the command or
// operation, and a reply given before it returns, handed to WebKit.
void time_messages(WebApp& app, std::function<void(std::chrono::nanoseconds)> each);

}  // namespace orvek::platform::test_hooks
