#pragma once
// Tables made at build time by the embed tool (platform/embed).

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/web_app.h"

namespace orvek::platform {

// "/bridge.js", stored plain (its placeholders are replaced at start).
std::vector<PageFile> bridge_files();

// The four files of ui/, Brotli-compressed (target orvek_ui_files).
std::vector<PageFile> ui_files();

// The policy's hash sources of "/app.js" and "/ui.js", in that order.
std::vector<std::string_view> ui_script_digests();

// Brotli decompression; none for corrupt input.
Result<std::string> brotli_decompress(std::string_view bytes);

}  // namespace orvek::platform
