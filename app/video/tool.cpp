/*
 * Locates the ffmpeg program, installs it where a download record exists, and lets only one
 * install or export hold the video work slot at a time. Path lookup, status and install branch on
 * the same choice: a download record leads to a fixed path under the data folder, otherwise the
 * platform may supply the program. An install claims the slot, clears the shared cancel flag and
 * moves to a detached thread, which downloads, unpacks under a temporary name, renames, drops the
 * claim and then reports the outcome. Test hooks can replace the record or the search path.
 */
#include "app/video/tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <iostream>
#include <mutex>

#include "app/state/state.h"
#include "app/video/tool_test_hooks.h"
#include "app/window/app_handle.h"
#include "app/window/event_names.h"
#include "base/archive.h"
#include "base/fs.h"
#include "base/thread.h"
#include "platform/encoder.h"

namespace orvek {

namespace fs = std::filesystem;

namespace {

// Guards test_hooks, which is read from worker threads as well as from callers.
std::mutex hooks_mutex;
std::optional<VideoTestHooks> test_hooks;

// Returns a copy, so a caller decides everything from one set of hooks without holding the lock
// while it works.
std::optional<VideoTestHooks> current_hooks() {
  std::lock_guard lock(hooks_mutex);
  return test_hooks;
}

std::string encoder_folder_name() { return "ffmpeg-" + std::string(kEncoderVersion); }

fs::path downloaded_tool_path(const fs::path& data_folder) {
  return data_folder / "tools" / encoder_folder_name() / "ffmpeg.exe";
}

// The record of the downloaded encoder (a test's, else the platform's).
std::optional<ModelEntry> download_record(const std::optional<VideoTestHooks>& hooks) {
  if (hooks && hooks->record) return hooks->record;
  auto archive = platform::encoder_archive();
  if (!archive) return std::nullopt;
  const std::string version(kEncoderVersion);
  // The ".7z" ending matters beyond the name: install_ffmpeg_tool picks the archive format from
  // it. With version 9.0.2 the file is ffmpeg-9.0.2-essentials_build.7z.
  return ModelEntry{std::string(kEncoderProgressId), "ffmpeg " + version,
                    "ffmpeg-" + version + "-essentials_build.7z", archive->url, archive->sha256, kEncoderArchiveBytes};
}

std::optional<fs::path> system_tool(const std::optional<VideoTestHooks>& hooks) {
  if (hooks && hooks->path_value) return platform::find_system_encoder(*hooks->path_value);
  return platform::find_system_encoder();
}

// A record from the hooks makes this false even where the system provides the encoder, so a test
// record also selects the downloaded path.
bool from_system(const std::optional<VideoTestHooks>& hooks) {
  return !download_record(hooks) && platform::encoder_from_system();
}

// True when a matching entry was written to `target`.
Result<bool, std::string> unpack_program(const fs::path& archive_path, bool seven_zip, const fs::path& target) {
  auto reader = archive::Reader::open(archive_path, seven_zip ? archive::Format::seven_zip : archive::Format::zip);
  if (!reader) return fail(reader.error());
  for (;;) {
    auto next = reader->next();
    if (!next) return fail(next.error());
    // The end of the archive is not an error here; the caller turns false into its own message.
    if (!*next) return false;
    const archive::Entry& entry = **next;
    const bool folder = entry.type == archive::EntryType::folder || entry.name.ends_with('/') ||
                        entry.name.ends_with('\\');
    // A link's data is its target's name, never a program.
    const bool take = !folder && entry.type != archive::EntryType::link && is_ffmpeg_entry(entry.name);
    if (take) {
      // Made executable before it is closed, whatever the umask.
      auto written = archive::write_entry_file(*reader, target, 0755, true);
      if (!written) return fail(written.error());
      // The first match wins, and later entries are not read.
      return true;
    }
    // A 7z is decoded in order, so what is passed over is decoded too.
    if (seven_zip) {
      if (auto skipped = reader->skip_data(); !skipped) return fail(skipped.error());
    }
  }
}

// Guards running_work, which is empty exactly when no install or export holds the slot.
std::mutex work_mutex;
std::optional<VideoWork> running_work;

}  // namespace

void set_video_test_hooks(std::optional<VideoTestHooks> hooks) {
  std::lock_guard lock(hooks_mutex);
  test_hooks = std::move(hooks);
}

// For example, /data/models gives /data, while a bare "models" has an empty parent and is returned
// unchanged.
fs::path video_data_folder(const fs::path& models_dir) {
  fs::path parent = models_dir.parent_path();
  return parent.empty() ? models_dir : parent;
}

std::optional<ModelEntry> encoder_archive_record() { return download_record(current_hooks()); }

fs::path ffmpeg_tool_path(const fs::path& data_folder) {
  const auto hooks = current_hooks();
  // A missing system encoder becomes an empty path, which encoder_installed reports as not
  // installed.
  if (from_system(hooks)) return system_tool(hooks).value_or(fs::path());
  return downloaded_tool_path(data_folder);
}

bool encoder_installed(const fs::path& tool) {
  struct stat st {};
  return !tool.empty() && ::stat(tool.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The slash in the suffix keeps longer names out: "bin\ffmpeg.exe" matches, "myffmpeg.exe" does
// not. Case counts, so "FFmpeg.exe" is refused.
bool is_ffmpeg_entry(std::string_view name) {
  std::string n(name);
  for (char& c : n) {
    if (c == '\\') c = '/';
  }
  return n == "ffmpeg.exe" || n.ends_with("/ffmpeg.exe");
}

// bytes stays 0 when there is no download record, even if the system's encoder makes the feature
// supported.
VideoToolStatus video_tool_status(const fs::path& data_folder) {
  const auto hooks = current_hooks();
  VideoToolStatus status;
  status.installed = encoder_installed(ffmpeg_tool_path(data_folder));
  if (auto record = download_record(hooks)) {
    status.supported = true;
    status.bytes = record->bytes;
  } else {
    // Nothing to download where the system provides the encoder.
    status.supported = platform::encoder_from_system();
  }
  return status;
}

Result<fs::path, std::string> install_ffmpeg_tool(const fs::path& data_folder, const EmitEvent& emit,
                                                 const std::atomic<bool>& cancel) {
  const auto hooks = current_hooks();
  const auto record = download_record(hooks);
  // Without a record nothing is downloaded: the install succeeds only if the system's encoder is
  // already there, and returns its path.
  if (!record) {
    if (!platform::encoder_from_system()) return fail(std::string(kNoEncoderRecordText));
    auto found = system_tool(hooks);
    if (!found) return fail(std::string(kSystemEncoderMissingText));
    return *found;
  }
  const fs::path tools = data_folder / "tools";
  auto archive_path = download_with_checksum(
      *record, tools / "downloads",
      [&](std::uint64_t done, std::uint64_t total) {
        emit_download_progress(emit, events::kVideoToolProgress,
                               ProgressPayload{std::string(kEncoderProgressId), done, total});
      },
      cancel);
  if (!archive_path) return fail(archive_path.error());

  const fs::path tool = downloaded_tool_path(data_folder);
  if (auto made = create_folders(tool.parent_path()); !made) return fail(made.error());
  // Unpacked as ffmpeg.exe.part in the same folder, then renamed, so the final name never refers
  // to a half-written program and a failed unpack leaves an earlier one in place.
  fs::path target = tool;
  target += ".part";
  const bool seven_zip = record->file.ends_with(".7z");
  auto unpacked = unpack_program(*archive_path, seven_zip, target);
  if (!unpacked) return fail(unpacked.error());
  if (!*unpacked) return fail(std::string(kNoProgramInArchiveText));
  if (::rename(target.c_str(), tool.c_str()) != 0) return fail(os_error_text(errno));
  (void)::unlink(archive_path->c_str());
  return tool;
}

void run_video_tool_install(const EmitEvent& emit, const fs::path& data_folder, const std::atomic<bool>& cancel,
                            std::shared_ptr<VideoWorkClaim> claim) {
  // A throw is this install's failure: the page waits for its last event.
  Result<fs::path, std::string> installed = fail(std::string());
  try {
    installed = install_ffmpeg_tool(data_folder, emit, cancel);
  } catch (const std::exception& e) {
    installed = fail(std::string(kInstallFailedPrefix) + e.what());
  } catch (...) {
    installed = fail(std::string(kInstallFailedPrefix) + "unknown error");
  }
  // Free before the last event: the page may start an export on it.
  claim.reset();
  // Checked after the claim is dropped, so the slot is freed even when nobody listens for events.
  if (!emit) return;
  if (installed) emit(events::kVideoToolDone, "null");
  else emit(events::kVideoError, json::to_compact(installed.error()));
}

Status<std::string> install_video_tool(EmitEvent emit, const AppState& state) {
  auto claim = claim_video_work(VideoWork::install);
  if (!claim) return fail(claim.error());
  // Cleared only once the claim is held: exports share this flag, and clearing it earlier would
  // undo a cancel meant for the running one.
  state.video_cancel->store(false);
  const fs::path data_folder = video_data_folder(state.models_dir);
  ThreadOptions detached;
  detached.detached = true;
  // The closure holds its own handle to the cancel flag and a copied folder, so the detached
  // thread does not depend on the state reference. It is mutable because the claim is moved out of
  // it.
  auto started = start_thread(
      [emit = std::move(emit), data_folder, cancel = state.video_cancel, claim = std::move(*claim)]() mutable {
        // Failures of the install itself already became an error event inside the call; what
        // arrives here, such as a throw from emit, is only logged.
        try {
          run_video_tool_install(emit, data_folder, *cancel, std::move(claim));
        } catch (const std::exception& e) {
          std::cerr << "video encoder install: " << e.what() << "\n";
        }
      },
      detached);
  if (!started) return fail(started.error());
  return Ok{};
}

// Takes work_mutex, so the last holder must not drop the claim while that lock is held.
VideoWorkClaim::~VideoWorkClaim() {
  std::lock_guard lock(work_mutex);
  running_work.reset();
}

// The check and the set happen under one lock, so two callers at once cannot both get the slot.
Result<std::shared_ptr<VideoWorkClaim>, std::string> claim_video_work(VideoWork work) {
  std::lock_guard lock(work_mutex);
  if (running_work) {
    return fail(std::string(*running_work == VideoWork::install ? kEncoderBeingDownloadedText
                                                                : kExportRunningText));
  }
  running_work = work;
  // The constructor is private and open to this friend only, which rules out std::make_shared.
  return std::shared_ptr<VideoWorkClaim>(new VideoWorkClaim());
}

}  // namespace orvek
