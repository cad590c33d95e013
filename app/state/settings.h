#pragma once
// The user's settings: the record, its defaults, settings.json in the data
// folder with its reading and migration rules, and the record in force.

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "app/state/data_folder.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/result.h"
#include "engine/cues.h"
#include "engine/style.h"

namespace orvek {

enum class TranscriptionMode : std::uint8_t { Local, Cloud };

inline constexpr std::uint32_t kCurrentDefaultsVersion = 3;

// A default-constructed record leaves `model` and `cloud_base_url` empty;
// default_settings() is the default record.
struct Settings {
  TranscriptionMode mode = TranscriptionMode::Cloud;
  std::string model;
  bool use_gpu = true;
  std::string cloud_base_url;
  std::string cloud_backend = "turbo";
  // Free texts: the words below are the ones acted on; any other text is kept.
  std::string caption_length = "short";  // "short", "standard", "long", "custom"
  CueOptions captions;
  bool raw_timing = false;
  Style style;
  bool notify_when_done = true;
  bool speaker_labels = false;
  std::string speaker_names = "off";  // "off", "change", "every"
  bool guide_seen = false;
  bool share_usage = true;
  std::uint32_t defaults_version = kCurrentDefaultsVersion;

  bool operator==(const Settings&) const = default;
};

Settings default_settings();


// Strict: one object or array with only white space around it (no byte-order
// mark); unknown keys skipped, a repeated key fails; missing keys from
// default_settings() except `defaults_version`, which is then 0.
Result<Settings, json::Error> read_settings_json(std::string_view text);
Result<Settings, json::Error> read_settings_value(const json::Value& value);

// Two-space indented, all 15 keys in field order, no final line break.
std::string write_settings_json(const Settings& settings);

// Brings an older record up to the current defaults version.
void migrate_settings(Settings& settings);

// settings.json of the data folder, normalised (mode cloud, an acceptable base
// URL) and migrated; any failure to read gives the defaults. Writes nothing.
Settings load_settings(const std::filesystem::path& data_dir);

// Creates the data folder (0700) and replaces settings.json in one step through
// settings.json.tmp. The error names the failed step, the path and the OS error.
Status<std::string> save_settings_file(const std::filesystem::path& data_dir,
                                       const Settings& settings);

// The settings in force with their lock. Holders copy the record in and out;
// nothing keeps a reference into it past the lock.
class CurrentSettings {
 public:
  explicit CurrentSettings(Settings settings) : settings_(std::move(settings)) {}
  CurrentSettings(const CurrentSettings&) = delete;
  CurrentSettings& operator=(const CurrentSettings&) = delete;

  Settings copy() const {
    std::lock_guard lock(mutex_);
    return settings_;
  }
  // Puts `next` in force and returns the record it replaced.
  Settings exchange(Settings next) {
    std::lock_guard lock(mutex_);
    std::swap(settings_, next);
    return next;
  }
  // Runs `f` on the record in force with the lock held, for changes that must
  // stay under the lock while files are written.
  template <class F>
  std::invoke_result_t<F, Settings&> with_lock(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(settings_);
  }

 private:
  mutable std::mutex mutex_;
  Settings settings_;
};

}  // namespace orvek

template <>
struct orvek::json::EnumTraits<orvek::TranscriptionMode> {
  static constexpr std::string_view name = "TranscriptionMode";
  static constexpr std::array<std::string_view, 2> names = {"local", "cloud"};
};

template <>
struct orvek::json::RecordTraits<orvek::Settings> {
  static constexpr std::string_view name = "Settings";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields = std::make_tuple(
      field("mode", &Settings::mode), field("model", &Settings::model),
      field("use_gpu", &Settings::use_gpu), field("cloud_base_url", &Settings::cloud_base_url),
      field("cloud_backend", &Settings::cloud_backend),
      field("caption_length", &Settings::caption_length), field("captions", &Settings::captions),
      field("raw_timing", &Settings::raw_timing), field("style", &Settings::style),
      field("notify_when_done", &Settings::notify_when_done),
      field("speaker_labels", &Settings::speaker_labels),
      field("speaker_names", &Settings::speaker_names), field("guide_seen", &Settings::guide_seen),
      field("share_usage", &Settings::share_usage),
      field("defaults_version", &Settings::defaults_version));
  // A record written before versions were kept has none: it reads as 0 and
  // is migrated from the start.
  static Settings defaults() {
    Settings s = default_settings();
    s.defaults_version = 0;
    return s;
  }
};
