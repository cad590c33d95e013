#include "app/state/settings.h"

#include "app/models/models.h"
#include "base/fs.h"
#include "engine/backend/cloud.h"

namespace orvek {

Settings default_settings() {
  Settings s;
  s.model = models_manifest().default_id;
  s.cloud_base_url = official_api_base_url();
  s.captions = CueOptions{};
  s.style = default_style();
  return s;
}

Result<Settings, json::Error> read_settings_json(std::string_view text) {
  return json::read_text<Settings>(text);
}

Result<Settings, json::Error> read_settings_value(const json::Value& value) {
  return json::read<Settings>(value);
}

std::string write_settings_json(const Settings& settings) { return json::to_pretty(settings); }

void migrate_settings(Settings& s) {
  // Each step falls through to the later ones.
  switch (s.defaults_version) {
    case 0:
      if (s.cloud_backend == "standard") s.cloud_backend = "turbo";
      if (s.caption_length == "standard") s.caption_length = "short";
      [[fallthrough]];
    case 1:
      s.speaker_names = "off";
      [[fallthrough]];
    case 2:
      s.speaker_labels = false;
      break;
    default:
      break;
  }
  s.defaults_version = kCurrentDefaultsVersion;
}

Settings load_settings(const std::filesystem::path& data_dir) {
  Settings s = default_settings();
  if (auto text = read_file(data_dir / kSettingsFileName); text) {
    if (auto read = read_settings_json(*text); read) s = std::move(read).value();
  }
  // Local mode has no engine in this build.
  s.mode = TranscriptionMode::Cloud;
  if (!check_api_base_url(s.cloud_base_url)) s.cloud_base_url = official_api_base_url();
  migrate_settings(s);
  return s;
}

Status<std::string> save_settings_file(const std::filesystem::path& data_dir,
                                       const Settings& settings) {
  if (auto made = create_folders(data_dir, 0700); !made) return fail(std::move(made).error());
  std::string text = write_settings_json(settings);
  // A failed write leaves settings.json.tmp; the next save replaces it.
  return write_file_atomic(data_dir / kSettingsFileName, kSettingsTempName, text,
                           AtomicWriteOptions{.keep_temp_on_failure = true});
}

}  // namespace orvek
