/*
 * Turns cues into plain-text paragraphs in a single pass, where the previous cue's speaker and end
 * time decide whether a cue joins the open paragraph or starts a new one under its own clock time.
 */
#include "engine/writers.h"

#include "base/numtext.h"
#include "engine/writers_common.h"

namespace orvek {

using namespace writers_detail;

namespace {

// Minutes and seconds wrap at 60 but hours do not: 3725 splits into 1, 2 and 5.
void append_transcript_clock(std::string& out, double seconds) {
  std::uint64_t n = time_count(seconds, 1.0);
  append_padded(out, n / 3600, 2);
  out.push_back(':');
  append_padded(out, n / 60 % 60, 2);
  out.push_back(':');
  append_padded(out, n % 60, 2);
}

}  // namespace

std::string write_transcript(const std::vector<Cue>& cues, const SpeakerName& speaker_name) {
  std::string out;
  out.reserve(guess_size(cues, {.per_cue = 4, .per_line = 1}));
  const Cue* previous = nullptr;
  for (const Cue& cue : cues) {
    // The gap is compared in whole milliseconds: cue times are on whole
    // milliseconds, and their difference in seconds can land an ulp above 2.0
    // (4.001 - 2.001).
    const bool continues = previous != nullptr && previous->speaker == cue.speaker &&
                           round_half_away((cue.start - previous->end) * 1000.0) <= 2000.0;
    // Two cues without a speaker count as the same speaker. After an end at 2.001 a start at 4.001
    // still joins and 4.002 does not; an overlap gives a negative gap and joins.
    if (continues) {
      out.push_back(' ');
    } else {
      if (previous != nullptr) out.append("\n\n");
      if (cue.speaker) {
        if (speaker_name) append_valid_utf8(out, speaker_name(*cue.speaker));
        else append_uint(out, *cue.speaker);
        out.append(" \xC2\xB7 ");
        append_transcript_clock(out, cue.start);
        out.push_back('\n');
      } else {
        out.push_back('[');
        append_transcript_clock(out, cue.start);
        out.append("]\n");
      }
    }
    for (std::size_t i = 0; i < cue.lines.size(); ++i) {
      if (i > 0) out.push_back(' ');
      append_valid_utf8(out, cue.lines[i]);
    }
    previous = &cue;
  }
  out.push_back('\n');
  return out;
}

}  // namespace orvek
