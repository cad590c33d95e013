/*
 * Checks and applies the settings and style sent by the window. Both commands parse the JSON and
 * validate it before touching the disk or the record in force, but then differ in order: a full
 * save writes the file and afterwards swaps the record, while a style save edits the record in
 * place under its lock and writes it out from there. The full save also compares the old and new
 * records to tell analytics what changed.
 */
#include "app/shell/settings_commands.h"

#include <cstddef>
#include <string_view>
#include <utility>
#include <variant>

#include "app/shell/dispatcher.h"
#include "app/shell/panel_style.h"
#include "base/utf8.h"
#include "engine/backend/cloud.h"

namespace orvek {

namespace {

// Written this way so that NaN fails.
bool within(double v, double low, double high) { return v >= low && v <= high; }

// Counted in bytes, not characters: a name of 30 three-byte characters takes 90 bytes and is
// refused.
constexpr std::size_t kMaxFontBytes = 80;

void report_setting(Analytics& analytics, std::string_view key, json::Value value) {
  json::Value::Object props;
  props.push_back({"setting", json::Value::string(std::string(key))});
  props.push_back({"value", std::move(value)});
  capture_event(analytics, "setting_changed", json::Value::object(std::move(props)));
}

// The user-facing settings whose changes analytics hears of, in the order
// they are reported.
struct Tracked {
  std::string_view key;
  // A pointer to either a text or a flag member, so one table drives the comparison for both
  // kinds.
  std::variant<std::string Settings::*, bool Settings::*> member;
};
// share_usage stays last: other changes in the same save are then reported under the old sharing
// choice.
const Tracked kTracked[] = {
    {"caption_length", &Settings::caption_length}, {"cloud_backend", &Settings::cloud_backend},
    {"speaker_labels", &Settings::speaker_labels}, {"speaker_names", &Settings::speaker_names},
    {"notify_when_done", &Settings::notify_when_done}, {"raw_timing", &Settings::raw_timing},
    {"share_usage", &Settings::share_usage},
};

void report_changes(Analytics& analytics, const Settings& before, const Settings& after) {
  for (const Tracked& t : kTracked) {
    if (const auto* text = std::get_if<std::string Settings::*>(&t.member)) {
      // The inner star reads the member pointer out of the variant; the outer one applies it to
      // the record.
      if (before.**text != after.**text) report_setting(analytics, t.key, json::Value::string(after.**text));
      continue;
    }
    bool Settings::*flag = std::get<bool Settings::*>(t.member);
    if (before.*flag == after.*flag) continue;
    // Turning sharing on lets its own event through.
    if (flag == &Settings::share_usage && after.*flag) analytics.set_enabled(true);
    report_setting(analytics, t.key, json::Value::boolean(after.*flag));
  }
}

}  // namespace

Status<std::string> check_style(const Style& style) {
  // Both ends of each range pass: a margin of 45.0 is accepted, a size of 0.5 is not.
  const bool ok = within(style.margin_pct, 0.0, 45.0) && within(style.size_pct, 1.0, 20.0) &&
                  within(style.stroke_pct, 0.0, 40.0) && within(style.box_opacity, 0.0, 1.0) &&
                  !trim_white_space(style.font).empty() && style.font.size() <= kMaxFontBytes;
  if (!ok) return fail("invalid caption style: " + debug_text(style));
  return Ok{};
}

Settings get_settings(AppState& st) { return st.current_settings.copy(); }

Status<std::string> save_settings(const std::filesystem::path& data_dir, CurrentSettings& current,
                                  Analytics& analytics, const json::Value& settings) {
  auto read = read_settings_value(settings);
  if (!read) return fail(invalid_args_text("settings", "save_settings", read.error().text()));
  Settings next = std::move(read).value();
  if (auto checked = check_style(next.style); !checked) return checked;
  if (auto url = check_api_base_url(next.cloud_base_url); !url) return fail(url.error().display());
  if (auto saved = save_settings_file(data_dir, next); !saved) return saved;
  write_panel_style(data_dir, next.style);

  const bool share_usage = next.share_usage;
  // The swap returns the record it replaced, so the comparison cannot miss a change made by
  // another command just before it.
  Settings previous = current.exchange(next);
  report_changes(analytics, previous, next);
  // Comes after the reports, so switching sharing off is itself reported before the flag drops.
  analytics.set_enabled(share_usage);
  return Ok{};
}

Status<std::string> save_style(const std::filesystem::path& data_dir, CurrentSettings& current,
                               const json::Value& style) {
  auto read = json::read<Style>(style);
  if (!read) return fail(invalid_args_text("style", "save_style", read.error().text()));
  const Style next = std::move(read).value();
  if (auto checked = check_style(next); !checked) return checked;
  // The lock is held across both writes, so two style saves cannot leave the files in a different
  // order from the record in memory.
  return current.with_lock([&](Settings& in_force) -> Status<std::string> {
    in_force.style = next;
    if (auto saved = save_settings_file(data_dir, in_force); !saved) return saved;
    write_panel_style(data_dir, next);
    return Ok{};
  });
}

}  // namespace orvek
