/*
 * Turns times into digits, repairs text and estimates buffer sizes for the caption writers. For a
 * clock, time_count rounds seconds to a whole count, append_ms_clock splits it and append_padded
 * writes each field. The functions share no state and append to the caller's buffer.
 */
#include "engine/writers_common.h"

#include <algorithm>

#include "base/numtext.h"
#include "base/utf8.h"

namespace orvek::writers_detail {

void append_padded(std::string& out, std::uint64_t v, int width) {
  // Twenty digits hold the largest 64-bit value; they are collected lowest first, then written in
  // reverse.
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(digits[--n]);
}

std::uint64_t time_count(double seconds, double per_second) {
  // The negated test also catches NaN, which fails every ordered comparison.
  if (!(seconds > 0.0)) return 0;
  return saturate_u64(round_half_away(seconds * per_second));
}

void append_ms_clock(std::string& out, double seconds, char separator) {
  // Rounding before the split lets carries through: 59.9996 s becomes 60000 ms, so 00:01:00 and
  // not 60 seconds.
  std::uint64_t n = time_count(seconds, 1000.0);
  append_padded(out, n / 3600000, 2);
  out.push_back(':');
  append_padded(out, n % 3600000 / 60000, 2);
  out.push_back(':');
  append_padded(out, n % 60000 / 1000, 2);
  out.push_back(separator);
  append_padded(out, n % 1000, 3);
}

void append_valid_utf8(std::string& out, std::string_view s) {
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t at = i;
    // A genuine U+FFFD decodes to the same value, so its bytes are checked and it stays in the run
    // being copied.
    if (next_scalar(s, i) == kReplacementChar && s.substr(at, i - at) != kReplacement) {
      out.append(s.substr(copied, at - copied));
      out.append(kReplacement);
      copied = i;
    }
  }
  out.append(s.substr(copied));
}

std::size_t guess_size(const std::vector<Cue>& cues, const SizeGuess& g) {
  std::size_t total = 64;
  for (const Cue& cue : cues) {
    total += g.per_cue;
    if (g.lines) {
      for (const std::string& line : cue.lines) total += line.size() + g.per_line;
    }
    if (g.words) {
      for (const Word& word : cue.words) total += word.text.size() + g.per_word;
    }
  }
  return total;
}

std::size_t count_spaces(std::string_view line) {
  return static_cast<std::size_t>(std::count(line.begin(), line.end(), ' '));
}

}  // namespace orvek::writers_detail
