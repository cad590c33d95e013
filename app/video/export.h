#pragma once
// Burned-in video export: the captions as an ASS file with the caption
// fonts, the encoder run as a child in a work folder, its progress followed,
// and the new video moved into place only after the encoder succeeded.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/download.h"
#include "base/result.h"
#include "engine/cues.h"

namespace orvek {

struct AppState;
struct FontFamily;
class VideoWorkClaim;

inline constexpr std::string_view kEncoderNotInstalledText = "the video encoder isn't installed";
inline constexpr std::string_view kSameVideoText = "choose a new file name; the original video is kept as it is";
inline constexpr std::string_view kExportFailedPrefix = "video export failed: ";

struct VideoExportArgs {
  std::vector<Cue> cues;
  std::string source;
  std::string dest;
  double duration = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool latin = false;
};

struct VideoExportJob {
  EmitEvent emit;
  std::shared_ptr<AppState> state;
  std::string source;
  std::string dest;
  std::string ass;
  std::vector<std::filesystem::path> fonts;
  std::size_t cue_count = 0;
  double duration = 0;
  std::uint32_t height = 0;
};

// The same path written another way: "/" and "\" are one separator, repeated
// separators count once, case counts except in a drive letter; links are
// not resolved.
bool same_path_text(std::string_view a, std::string_view b);

// `dest` with its extension replaced by "partial.mp4".
std::filesystem::path partial_output_path(const std::filesystem::path& dest);

// The name a copied font gets in the work folder's "fonts".
std::string work_font_name(std::size_t index, const std::filesystem::path& font);

// The encoder's arguments after the program.
std::vector<std::string> encoder_arguments(const std::string& source, const std::string& output);

// The progress value of one standard output line, when it carries one.
std::optional<double> progress_of_line(std::string_view line, double duration);

// The last line of the text that is not blank, as written.
std::string last_text_line(std::string_view text);

// Copies the style, makes the ASS text and starts the worker; fails at once
// while other video work runs (and then leaves the cancel flag alone).
// The fonts come from the process-wide list, or from `fonts` when given.
Status<std::string> start_video_export(EmitEvent emit, std::shared_ptr<AppState> state, VideoExportArgs args,
                                       const std::vector<FontFamily>* fonts = nullptr);

// The worker's body; the claim is released just before the last event.
void run_video_export(const VideoExportJob& job, std::shared_ptr<VideoWorkClaim> claim = nullptr);

void cancel_video(const AppState& state);

}  // namespace orvek
