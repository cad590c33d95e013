/*
 * Writes a cue list to a file as caption text and then records the export in analytics. The
 * format's writer is looked up first, so an unknown format ends the call before the destination is
 * touched. The write options keep their defaults except for "txt", which gets a callback that
 * names speakers, and "ass", which gets a style and font options.
 */
#include "app/jobs/export.h"

#include <filesystem>
#include <utility>

#include "app/analytics/analytics.h"
#include "app/state/state.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/numtext.h"
#include "engine/writers.h"

namespace orvek {

std::string speaker_display_name(const std::vector<Speaker>& speakers, std::uint32_t n) {
  for (const Speaker& s : speakers) {
    if (s.id == n) return s.name;
  }
  std::string text = "Speaker ";
  // Numbers count from 0 but are shown from 1, so n = 0 gives "Speaker 1". Widening before the
  // addition keeps the largest 32-bit n from wrapping to 0.
  append_uint(text, std::uint64_t{n} + 1);
  return text;
}

Status<std::string> export_captions(AppState& state, const CaptionExport& request, FontListSource fonts) {
  const CaptionFormat* format = find_caption_format(request.format);
  if (format == nullptr) return fail("unknown format " + request.format);

  CaptionWriteOptions options;
  if (request.format == "txt") {
    // Captures a reference into `request`, which outlives `options`.
    options.speaker_name = [&speakers = request.speakers](std::uint32_t n) {
      return speaker_display_name(speakers, n);
    };
  } else if (request.format == "ass") {
    // The lock only for the copy: the font list may be built on first use.
    const Style style = state.current_settings.with_lock([](Settings& s) { return s.style; });
    RenderFonts chosen = select_render_fonts(fonts(), style, request.width.value_or(0),
                                             request.height.value_or(0), request.latin);
    options.style = std::move(chosen.style);
    options.ass = std::move(chosen.options);
  }
  const std::string text = format->write(request.cues, options);

  auto written = write_file_in_place(std::filesystem::path(request.dest), text);
  if (!written) return written;

  // Without analytics state the export still succeeds, unrecorded.
  if (state.analytics_state) {
    Analytics& analytics = *state.analytics_state;
    mark_feature_used(analytics, analytics_feature::kExport);
    json::Value::Object props;
    props.push_back({"format", json::Value::string(request.format)});
    props.push_back({"cue_count", json::Value::unsigned_integer(request.cues.size())});
    capture_event(analytics, analytics_event::kCaptionsExported, json::Value::object(std::move(props)));
  }
  return Ok{};
}

}  // namespace orvek
