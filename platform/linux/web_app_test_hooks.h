#pragma once
// Test-only entries into WebApp; production code never includes this.

#include <string>

#include "platform/web_app.h"

namespace orvek::platform::test_hooks {

void* web_view(WebApp& app);  // WebKitWebView*
// Lets the view navigate to addresses starting with `prefix` (a second test
// scheme whose documents must still be refused by the bridge).
void allow_navigation(WebApp& app, std::string prefix);
int refused_navigations(WebApp& app);
int process_ends(WebApp& app);

}  // namespace orvek::platform::test_hooks
