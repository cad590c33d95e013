/*
 * Lets callers pick a caption writer by name from one constant table. Small adapters give the
 * differing writers a common signature and pass on just the options each one takes.
 */
#include "engine/writers.h"

namespace orvek {

namespace {

std::string srt(const std::vector<Cue>& cues, const CaptionWriteOptions&) { return write_srt(cues); }

std::string vtt(const std::vector<Cue>& cues, const CaptionWriteOptions&) { return write_vtt(cues, true); }

std::string json_captions(const std::vector<Cue>& cues, const CaptionWriteOptions&) { return write_json(cues); }

std::string transcript(const std::vector<Cue>& cues, const CaptionWriteOptions& options) {
  return write_transcript(cues, options.speaker_name);
}

std::string ass(const std::vector<Cue>& cues, const CaptionWriteOptions& options) {
  return write_ass(cues, options.style, options.ass);
}

// Values are matched to CaptionFormat's fields by position; the fourth is `served`, false for txt
// and ass.
constexpr CaptionFormat kFormats[] = {
    {"srt", "srt", "application/x-subrip; charset=utf-8", true, srt},
    {"vtt", "vtt", "text/vtt; charset=utf-8", true, vtt},
    {"json", "json", "application/json", true, json_captions},
    {"txt", "txt", "text/plain; charset=utf-8", false, transcript},
    {"ass", "ass", "text/x-ass; charset=utf-8", false, ass},
};

}  // namespace

std::span<const CaptionFormat> caption_formats() { return kFormats; }

// The result points into the constant table, so it stays valid throughout the run and is not the
// caller's to free.
const CaptionFormat* find_caption_format(std::string_view name) {
  for (const CaptionFormat& f : kFormats) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

}  // namespace orvek
