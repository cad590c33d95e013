// Cue building on arbitrary options and words: never a crash, hang or UB; on
// finite times every cue keeps the rules (words in order, one speaker, at most
// max_lines lines, no overlap, gap kept, whole milliseconds).
//
// Input: a flags byte, the options (from bytes, or raw integers and doubles),
// then words until the input ends.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "engine/cues.h"

namespace {

using namespace orvek;

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  double unit() { return byte() / 255.0; }
  std::uint64_t u64() {
    std::uint64_t v = 0;
    for (int k = 0; k < 8; ++k) v = (v << 8) | byte();
    return v;
  }
  double raw_double() {
    const std::uint64_t bits = u64();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

const char* const kPieces[] = {"a",  "bb",  "ሰላም", "ዓለም", " ",    "  hi ",      "x y", "",
                               "\t", "ነው", "longerword", "\xff\xfe", "\u3000", "ccc", "ዘ", "q"};

CueOptions read_options(Reader& in, bool raw) {
  CueOptions o;
  if (raw) {
    o.max_line_chars = in.u64();
    o.max_lines = in.u64();
    o.min_duration = in.raw_double();
    o.max_duration = in.raw_double();
    o.pause = in.raw_double();
    o.lead = in.raw_double();
    o.tail = in.raw_double();
    o.word_shift = in.raw_double();
    o.gap = in.raw_double();
    return o;
  }
  o.max_line_chars = 6 + in.byte() % 40;  // 6 and 7 are out of range
  o.max_lines = in.byte() % 5;            // 0 is out of range
  o.min_duration = in.unit() * 3.0;
  o.max_duration = o.min_duration + in.unit() * 8.0;  // equal is out of range
  o.pause = in.unit() * 1.5;
  o.lead = in.unit() * 2.0;
  o.tail = in.unit() * 2.0;
  o.word_shift = in.unit() * 2.0;
  o.gap = in.unit();
  return o;
}

bool options_in_range(const CueOptions& o) {
  auto within = [](double v, double lo, double hi) { return v >= lo && v <= hi; };
  return o.max_line_chars >= 8 && o.max_lines >= 1 && o.min_duration >= 0 &&
         o.max_duration > o.min_duration && o.pause >= 0 && within(o.lead, 0, 2) &&
         within(o.tail, 0, 2) && within(o.word_shift, 0, 2) && within(o.gap, 0, 1);
}

bool whole_ms(double v) {
  const double ms = v * 1000.0;
  return std::fabs(ms - std::round(ms)) <= 1e-6 * std::fmax(1.0, std::fabs(ms));
}

void check_at(bool ok, const char* what, int line) {
  if (ok) return;
  std::fprintf(stderr, "build_cues_fuzz:%d: %s\n", line, what);
  std::abort();
}
#define check(...) check_at((__VA_ARGS__), #__VA_ARGS__, __LINE__)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  const std::uint8_t flags = in.byte();
  const CueOptions options = read_options(in, (flags & 1) != 0);
  const bool raw_times = (flags & 2) != 0;

  std::vector<Word> words;
  double t = 0.0;
  while (!in.empty()) {
    Word w;
    const std::uint8_t pick = in.byte();
    w.text = kPieces[pick & 15];
    if (pick & 16) w.text += kPieces[(pick >> 5) & 7];
    const std::uint8_t speaker = in.byte();
    if (speaker % 4 != 0) w.speaker = static_cast<std::uint32_t>(speaker % 4 - 1);
    if (raw_times) {
      w.start = in.raw_double();
      w.end = in.raw_double();
    } else {
      // Mostly forward steps, sometimes back, so overlaps and reversals occur.
      const std::uint8_t step = in.byte();
      t += (step & 128) ? -(step & 127) / 64.0 : step / 32.0;
      w.start = t;
      w.end = t + (in.byte() - 16) / 64.0;
      t = std::fmax(t, w.end);
    }
    words.push_back(std::move(w));
  }

  auto result = build_cues(words, options);
  if (!options_in_range(options)) {
    check(!result.ok());
    check(result.error().kind() == EngineError::Kind::Message);
    check(result.error().display() == "invalid caption options: " + debug_text(options));
    return 0;
  }
  check(result.ok());
  const std::vector<Cue>& cues = result.value();

  std::vector<const Word*> kept;
  bool finite = true;
  for (const Word& w : words) {
    if (is_blank(w.text)) continue;
    kept.push_back(&w);
    finite = finite && std::fabs(w.start) <= 1e9 && std::fabs(w.end) <= 1e9;
  }
  if (!words.empty()) (void)words_fit_one_cue(options, words);

  // Holds for any times: the words, their order, speakers and lines.
  std::size_t next = 0;
  for (const Cue& c : cues) {
    check(!c.words.empty());
    check(c.lines.size() <= options.max_lines);
    std::vector<std::string> texts;
    for (const Word& w : c.words) {
      check(next < kept.size());
      check(w.text == kept[next]->text && w.speaker == kept[next]->speaker);
      check(w.speaker == c.speaker);
      texts.push_back(w.text);
      ++next;
    }
    check(c.lines == wrap_lines(texts, options.max_line_chars));
  }
  check(next == kept.size());
  if (!finite) return 0;

  // Finite times: placement on the timeline.
  for (std::size_t i = 0; i < cues.size(); ++i) {
    const Cue& c = cues[i];
    check(c.start >= 0.0);
    // 0.01 s before rounding; rounding both ends may take up to 1 ms off.
    check(c.end - c.start >= 0.009 - 1e-9 * std::fmax(1.0, c.end));
    check(whole_ms(c.start) && whole_ms(c.end));
    if (i > 0) {
      const Cue& before = cues[i - 1];
      check(c.start >= before.end);
      check(c.start >= before.end + options.gap - 0.0005 - 1e-6);
    }
    for (const Word& w : c.words) {
      check(whole_ms(w.start) && whole_ms(w.end));
      check(w.start >= c.start && w.end <= c.end);
    }
  }
  return 0;
}
