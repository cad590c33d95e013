#pragma once
// The video encoder: where it is, whether it is there, and its install
// (download, verify, unpack the one program file) with its events.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "app/models/download.h"
#include "base/json_record.h"
#include "base/result.h"

namespace orvek {

struct AppState;
class AppHandle;

inline constexpr std::string_view kEncoderVersion = "9.0.2";
inline constexpr std::uint64_t kEncoderArchiveBytes = 35430500;
inline constexpr std::string_view kEncoderProgressId = "ffmpeg";

inline constexpr std::string_view kNoEncoderRecordText = "video export isn't available on this platform yet";
inline constexpr std::string_view kNoProgramInArchiveText = "the downloaded archive has no ffmpeg program in it";
inline constexpr std::string_view kSystemEncoderMissingText =
    "the video encoder isn't installed: install the system's ffmpeg package, then try again";
inline constexpr std::string_view kEncoderBeingDownloadedText = "the video encoder is already being downloaded";
inline constexpr std::string_view kExportRunningText = "a video export is already running";
inline constexpr std::string_view kInstallFailedPrefix = "the video encoder could not be installed: ";

struct VideoToolStatus {
  bool installed = false;
  bool supported = false;
  std::uint64_t bytes = 0;

  bool operator==(const VideoToolStatus&) const = default;
};

// The data folder as the video work sees it: the parent of `models_dir`,
// or `models_dir` itself when it has none.
std::filesystem::path video_data_folder(const std::filesystem::path& models_dir);

// The archive to download, when this platform downloads its encoder.
std::optional<ModelEntry> encoder_archive_record();

// The encoder program: data folder / tools / ffmpeg-9.0.2 / ffmpeg.exe where
// it is downloaded; the system's ffmpeg on PATH where the system provides
// it (empty when there is none).
std::filesystem::path ffmpeg_tool_path(const std::filesystem::path& data_folder);

// The path names an existing regular file (links followed; a folder does not count).
bool encoder_installed(const std::filesystem::path& tool);

// Exactly "ffmpeg.exe", or ending in "/ffmpeg.exe", backslashes read as "/".
bool is_ffmpeg_entry(std::string_view name);

VideoToolStatus video_tool_status(const std::filesystem::path& data_folder);

// Downloads, verifies and unpacks the encoder; its path.
Result<std::filesystem::path, std::string> install_ffmpeg_tool(const std::filesystem::path& data_folder,
                                                               const EmitEvent& emit,
                                                               const std::atomic<bool>& cancel);


class VideoWorkClaim;

// The install worker's body: "video-tool-done" or "video-error", with the
// claim released just before it.
void run_video_tool_install(const EmitEvent& emit, const std::filesystem::path& data_folder,
                            const std::atomic<bool>& cancel, std::shared_ptr<VideoWorkClaim> claim = nullptr);

// Starts the install on a detached worker; fails at once while other video
// work runs (and then leaves the cancel flag alone).
Status<std::string> install_video_tool(EmitEvent emit, const AppState& state);

// ---- one piece of video work at a time ---------------------------------------------

enum class VideoWork { install, export_video };

// Held by the running install or export; released when the last holder drops it.
class VideoWorkClaim {
 public:
  ~VideoWorkClaim();
  VideoWorkClaim(const VideoWorkClaim&) = delete;
  VideoWorkClaim& operator=(const VideoWorkClaim&) = delete;

 private:
  friend Result<std::shared_ptr<VideoWorkClaim>, std::string> claim_video_work(VideoWork work);
  VideoWorkClaim() = default;
};

// The claim, or the text naming the work that holds it.
Result<std::shared_ptr<VideoWorkClaim>, std::string> claim_video_work(VideoWork work);

}  // namespace orvek

template <>
struct orvek::json::RecordTraits<orvek::VideoToolStatus> {
  static constexpr std::string_view name = "VideoToolStatus";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields = std::make_tuple(field("installed", &VideoToolStatus::installed),
                                                 field("supported", &VideoToolStatus::supported),
                                                 field("bytes", &VideoToolStatus::bytes));
};
