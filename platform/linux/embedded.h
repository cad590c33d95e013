#pragma once
// Tables made at build time by the embed tool (platform/embed).

#include <vector>

#include "platform/web_app.h"

namespace orvek::platform {

// "/bridge.js", stored plain (its placeholders are replaced at start).
std::vector<PageFile> bridge_files();

}  // namespace orvek::platform
