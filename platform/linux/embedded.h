#pragma once
// Tables made at build time by the embed tool (platform/embed).

#include <vector>

#include "platform/web_app.h"

namespace orvek::platform {

// "/bridge.js", stored plain (its placeholders are replaced at start).
std::vector<PageFile> bridge_files();

// The files of ui/, Brotli-compressed (target orvek_ui_files).
std::vector<PageFile> ui_files();

}  // namespace orvek::platform
