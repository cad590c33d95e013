#pragma once
// The window's settings and style commands, over the data folder, the
// settings in force and the analytics state.

#include <filesystem>
#include <string>

#include "app/analytics/analytics.h"
#include "app/state/settings.h"
#include "app/state/state.h"
#include "base/json.h"
#include "base/result.h"
#include "engine/style.h"

namespace orvek {

// The caption style rule of both commands: margin 0..45, size 1..20, stroke
// 0..40, box opacity 0..1 (NaN fails), a font that is not blank and at most 80
// bytes. Fails with "invalid caption style: {debug text}".
Status<std::string> check_style(const Style& style);

// The record in force.
Settings get_settings(AppState& st);

// Replaces the whole record with `settings` (the value of the command's
// argument; a value that does not read as a record is an argument error):
// checks the style and the base URL, writes settings.json and the panels'
// style, then puts the record in force and reports each changed user-facing
// setting to analytics, whose enabled flag follows `share_usage`. Any refusal
// leaves the files, the record in force and analytics as they were.
Status<std::string> save_settings(const std::filesystem::path& data_dir, CurrentSettings& current,
                                  Analytics& analytics, const json::Value& settings);

// Replaces the style of the record in force and writes settings.json and the
// panels' style under the settings lock. A failed settings.json write is the
// reply, and the new style stays in force.
Status<std::string> save_style(const std::filesystem::path& data_dir, CurrentSettings& current,
                               const json::Value& style);

}  // namespace orvek
