#pragma once
// What the caption writers share: time texts, UTF-8 repair and buffer sizing.
// Internal to the writers; callers use engine/writers.h.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cues.h"

namespace orvek::writers_detail {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// v in decimal with at least `width` digits, padded with leading zeros.
void append_padded(std::string& out, std::uint64_t v, int width);

// round(t x per_second) as a count: negative and NaN times give 0, times too
// large for the count saturate.
std::uint64_t time_count(double seconds, double per_second);

// hh:mm:ss<sep>mmm, hours with at least two digits and no upper limit.
void append_ms_clock(std::string& out, double seconds, char separator);

// Invalid UTF-8 written as U+FFFD, as the JSON writer does: ffmpeg drops a
// subtitle whose text is not valid UTF-8.
void append_valid_utf8(std::string& out, std::string_view s);

// A size for the buffer up front: each time it grows, the text written so far
// is copied.
struct SizeGuess {
  std::size_t per_cue = 0;
  std::size_t per_line = 0;  // besides the line's own bytes
  std::size_t per_word = 0;  // besides the word's own bytes
  bool lines = true;
  bool words = false;
};

std::size_t guess_size(const std::vector<Cue>& cues, const SizeGuess& g);

std::size_t count_spaces(std::string_view line);

}  // namespace orvek::writers_detail
