#pragma once
// export_captions: a caption list written to the file the user chose, in one
// of the caption formats, and reported to usage analytics.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/fonts/fonts.h"
#include "app/state/job_results.h"
#include "base/result.h"
#include "engine/cues.h"

namespace orvek {

struct AppState;

struct CaptionExport {
  std::vector<Cue> cues;
  std::string format;  // "json", "srt", "vtt", "txt" or "ass", byte for byte
  std::string dest;
  std::optional<std::uint32_t> width;   // "ass"
  std::optional<std::uint32_t> height;  // "ass"
  std::vector<Speaker> speakers;        // "txt"
  bool latin = false;                   // "ass"
};

// The transcript's name for speaker number `n`: the name of the first item
// with that id as given (also when empty), else "Speaker {n + 1}".
std::string speaker_display_name(const std::vector<Speaker>& speakers, std::uint32_t n);

// Where "ass" takes the caption font list from; asked only for "ass".
using FontListSource = const std::vector<FontFamily>& (*)();

// Writes the format's text to `dest` in place (created or truncated). "ass"
// copies the style under the settings lock and draws with the fonts and
// canvas of select_render_fonts. On success marks the feature "export" and
// records "captions_exported" {format, cue_count}. Errors: "unknown format
// {}" (nothing written) or the OS error text of the write; neither is
// recorded.
Status<std::string> export_captions(AppState& state, const CaptionExport& request,
                                    FontListSource fonts = font_list);

}  // namespace orvek
