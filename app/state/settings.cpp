/*
 * Builds the default settings, converts settings to and from JSON, and loads and saves
 * settings.json. Loading starts from the defaults, takes the file's record if it parses, then
 * forces cloud mode, checks the base URL and migrates. A file that does not read is copied or
 * moved aside before the defaults are returned. Saves take no lock here and share one temp name,
 * so callers must keep them from overlapping.
 */
#include "app/state/settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "app/models/models.h"
#include "app/state/data_folder.h"
#include "base/fs.h"
#include "engine/backend/cloud.h"

namespace orvek {

// The version keeps its initial value, the current one, so migrate_settings leaves a fresh default
// record as it is.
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

// A version 1 record keeps a cloud_backend of "standard" but gets speaker_names "off" and
// speaker_labels false; version 0 has its "standard" values replaced too. Stamping the current
// version at the end makes a second call change nothing, so choices the user saves later survive
// the next load.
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

namespace {

// The user's file is kept before anything can save the defaults over it.
void keep_unreadable_settings(const std::filesystem::path& file, const std::string& reason,
                              const std::optional<std::string>& bytes) {
  std::string kept;
  // With bytes, the original stays in place and a copy is made beside it; without them, the file
  // itself is renamed.
  if (bytes) {
    auto copy = keep_bad_copy(file, *bytes);
    kept = copy ? "a copy is kept as " + display_path(copy->filename())
                : "it could not be copied (" + copy.error() + ")";
  } else {
    // Unreadable: a rename needs no read permission.
    const std::filesystem::path aside = next_bad_copy_path(file);
    kept = ::rename(file.c_str(), aside.c_str()) == 0 ? "it was moved to " + display_path(aside.filename())
                                                       : "it could not be moved aside (" + os_error_text(errno) + ")";
  }
  std::fprintf(stderr, "settings.json does not read (%s); the defaults are used and %s\n", reason.c_str(),
               kept.c_str());
  std::fflush(stderr);
}

}  // namespace

Settings load_settings(const std::filesystem::path& data_dir) {
  Settings s = default_settings();
  const std::filesystem::path file = data_dir / kSettingsFileName;
  struct stat st {};
  if (auto text = read_file(file); text) {
    if (auto read = read_settings_json(*text); read) {
      s = std::move(read).value();
    } else {
      keep_unreadable_settings(file, read.error().text(), *text);
    }
  } else if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // lstat does not follow links, so only a regular file at the name itself is moved; a missing
    // file, a folder or a symbolic link gives the defaults without a message.
    keep_unreadable_settings(file, text.error(), std::nullopt);
  }
  // Local mode has no engine in this build.
  s.mode = TranscriptionMode::Cloud;
  // Only a refused URL is replaced; the rest of the loaded record stays.
  if (!check_api_base_url(s.cloud_base_url)) s.cloud_base_url = official_api_base_url();
  migrate_settings(s);
  return s;
}

Status<std::string> save_settings_file(const std::filesystem::path& data_dir,
                                       const Settings& settings) {
  // The path may name another copy's folder now.
  if (data_folder_lost()) return fail(std::string(kDataFolderMoved));
  // This must come after the lost-folder check: if the folder had been deleted, it would be made
  // anew here and the write would land in it.
  if (auto made = create_folders(data_dir, 0700); !made) return fail(std::move(made).error());
  std::string text = write_settings_json(settings);
  // A failed write leaves settings.json.tmp; the next save replaces it.
  return write_file_atomic(data_dir / kSettingsFileName, kSettingsTempName, text,
                           AtomicWriteOptions{.keep_temp_on_failure = true});
}

}  // namespace orvek
