// Caption file writers on arbitrary cues and styles: never a crash or UB, every
// output valid UTF-8, and every file keeps its structure when read back: SRT
// and WebVTT give one block per cue, split only at the writer's own empty
// lines, with the cue's times and text, and SRT gives one cue per cue to
// ffmpeg's line scan too (no text line reads as a timing line); ASS gives one Dialogue line per cue;
// the JSON document parses (and reads back when its times are finite); the
// transcript asks for one speaker name per paragraph header.
//
// Input: a style (flags, numbers, font names and colours), then cues until the
// input ends. Texts are raw bytes or picks from a list of troublesome pieces.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "base/utf8.h"
#include "engine/writers.h"
#include "tests/engine/writers_oracle.h"

namespace {

using namespace orvek;
using namespace orvek::writer_readers;
using namespace std::string_literals;

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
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

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Pieces that have broken caption files: line breaks, white space of several
// kinds, NUL, arrows and timing lines, markup, ASS override characters,
// invalid and truncated UTF-8.
const std::string kAtoms[] = {
    "a", "ሰላም", " ", "  ", "\t", "\r", "\n", "\r\n", "\0"s, "-", "--", ">", "-->", "<", "&", "&gt;",
    "{", "}", "\\", "\\N", ",", "1", ":", "00:00:01.000", "00:00:01,000 --> 00:00:02,000",
    "<00:00:01.000>", "\xC2\x85", "\xE2\x80\xA8", "\u3000", "\u00A0", "\xFF", "\xE1\x88", "\xEF\xBF\xBD",
    "WEBVTT", "Dialogue: 0,", "{\\fnX}", "<i>", "Ab", "ዓ"};

std::string any_text(Reader& in) {
  const std::uint8_t head = in.byte();
  std::string s;
  for (std::size_t n = head & 31; n > 0; --n) {
    const std::uint8_t b = in.byte();
    if (head & 128) s += kAtoms[b % std::size(kAtoms)];
    else s.push_back(static_cast<char>(b));
  }
  return s;
}

double any_time(Reader& in) {
  static const double kOdd[] = {kNaN,   kInf,   -kInf,  -1.0,        -0.0,   0.0,       1e300,
                                1e-300, 5e-324, 0.0005, 359999.9995, 0.0625, 360000.0,
                                // 2^64 ms, 2^64 cs and the largest double: the counts saturate
                                1.8446744073709552e16, 1.8446744073709552e17,
                                std::numeric_limits<double>::max()};
  const std::uint8_t b = in.byte();
  if (b < std::size(kOdd)) return kOdd[b];
  if (b < 24) return in.raw_double();
  // Ordinary times, often overlapping and out of order.
  return (b - 24) * 0.25 + in.byte() / 1000.0;
}

double style_number(Reader& in, double scale) {
  const std::uint8_t b = in.byte();
  if (b < 8) {
    static const double kOdd[] = {kNaN, kInf, -kInf, -1.0, 0.0, 1e300, 1e-300, 100.0};
    return kOdd[b];
  }
  if (b < 12) return in.raw_double();
  return (b - 12) * scale;
}

std::uint32_t canvas_side(Reader& in) {
  static const std::uint32_t kSides[] = {0, 15, 16, 1080, 1920, 720, 0xFFFFFFFFu};
  const std::uint8_t b = in.byte();
  if (b < std::size(kSides)) return kSides[b];
  return static_cast<std::uint32_t>(in.u64());
}

std::string color(Reader& in) {
  static const char* const kColors[] = {"#FFFFFF", "#FFD34D", "#000000", "ffd34d", " #12ab9C ", "", "#FFF"};
  const std::uint8_t b = in.byte();
  if (b < std::size(kColors)) return kColors[b];
  return any_text(in);
}

struct Setup {
  Style style = default_style();
  AssRenderOptions options;
};

Setup read_setup(Reader& in) {
  Setup s;
  const std::uint8_t flags = in.byte();
  s.style.highlight = static_cast<HighlightMode>(flags % 3);
  s.style.position = static_cast<CaptionPosition>((flags >> 2) % 3);
  s.style.bold = (flags & 16) != 0;
  s.style.box_enabled = (flags & 32) != 0;
  s.options.fallback_latin = (flags & 128) != 0;
  s.style.size_pct = style_number(in, 0.25);
  s.style.stroke_pct = style_number(in, 0.5);
  s.style.margin_pct = style_number(in, 0.5);
  s.style.box_opacity = style_number(in, 0.01);
  s.options.font_scale = style_number(in, 0.02);
  s.options.width = canvas_side(in);
  s.options.height = canvas_side(in);
  s.style.font = any_text(in);
  if (flags & 64) s.options.fallback_family = any_text(in);
  s.style.text_color = color(in);
  s.style.highlight_color = color(in);
  s.style.stroke_color = color(in);
  s.style.box_color = color(in);
  return s;
}

std::vector<Cue> read_cues(Reader& in) {
  std::vector<Cue> cues;
  while (!in.empty()) {
    Cue c;
    const std::uint8_t a = in.byte();
    const std::uint8_t b = in.byte();
    c.start = any_time(in);
    c.end = any_time(in);
    if ((a >> 3) & 3) c.speaker = static_cast<std::uint32_t>(((a >> 3) & 3) - 1);
    for (std::size_t n = a & 7; n > 0; --n) c.lines.push_back(any_text(in));
    // Mostly a few words; now and then many more than the lines have pieces,
    // as many as the input holds.
    for (std::size_t n = b < 224 ? b % 8 : b; n > 0 && !in.empty(); --n) {
      Word w;
      w.text = any_text(in);
      w.start = any_time(in);
      w.end = any_time(in);
      if (a & 32) w.speaker = c.speaker;
      c.words.push_back(std::move(w));
    }
    cues.push_back(std::move(c));
  }
  return cues;
}

[[noreturn]] void fail_at(const char* what, int line, std::string_view detail) {
  std::fprintf(stderr, "writers_fuzz:%d: %s\n", line, what);
  if (!detail.empty()) std::fprintf(stderr, "%.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}
#define check(cond, detail) \
  do {                      \
    if (!(cond)) fail_at(#cond, __LINE__, (detail)); \
  } while (false)

// round(t x per_second) as written: negative and NaN times give 0, and a count
// beyond 64 bits saturates.
std::uint64_t written_count(double seconds, double per_second) {
  if (!(seconds > 0.0)) return 0;
  const double x = std::round(seconds * per_second);
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

std::uint64_t ms(double t) { return written_count(t, 1000.0); }
// The ASS reader gives centiseconds x 10, wrapping as unsigned arithmetic does.
std::uint64_t ass_ms(double t) { return written_count(t, 100.0) * 10; }

std::size_t spaces(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += c == ' ';
  return n;
}

// What must survive of a text in any of the files: its characters without
// white space (which the writers may add, break at or leave out), NUL as
// U+FFFD and invalid UTF-8 as U+FFFD (one per run: how many a bad sequence
// gives is not the point here).
std::string essence(std::string_view s) {
  std::string out;
  bool replacement = false;
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c = next_scalar(s, i);
    if (c == 0) c = kReplacementChar;
    if (is_white_space(c)) continue;
    if (c == kReplacementChar && replacement) continue;
    replacement = c == kReplacementChar;
    append_utf8(out, c);
  }
  return out;
}

// "<hh:mm:ss.mmm>" time tags, which the writer adds between words.
std::string without_time_tags(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '<') {
      std::size_t j = i + 1;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
      const std::size_t h = j - i - 1;
      const std::string_view rest = s.substr(j);
      auto digit = [&](std::size_t k) { return k < rest.size() && rest[k] >= '0' && rest[k] <= '9'; };
      if (h >= 2 && rest.size() >= 11 && rest[0] == ':' && digit(1) && digit(2) && rest[3] == ':' &&
          digit(4) && digit(5) && rest[6] == '.' && digit(7) && digit(8) && digit(9) && rest[10] == '>') {
        i = j + 11;
        continue;
      }
    }
    out.push_back(s[i++]);
  }
  return out;
}

// WebVTT writes "-->" inside text as "--&gt;"; both sides are compared with
// that undone.
std::string vtt_essence(std::string_view s) { return replace_all(essence(s), "--&gt;", "-->"); }

// SRT puts U+2060 WORD JOINER into the arrow of a text line that reads as a
// timing line; both sides are compared without word joiners.
std::string srt_essence(std::string_view s) { return replace_all(essence(s), "\u2060", ""); }

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string s;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) s += sep;
    s += parts[i];
  }
  return s;
}

// The text WebVTT writes from a cue's words: each stored line takes as many
// words as it has pieces, while they last.
std::string vtt_word_text(const Cue& c) {
  std::vector<std::string> lines;
  std::size_t w = 0;
  const std::size_t n = c.words.size();
  for (const std::string& line : c.lines) {
    const std::size_t k = spaces(line) + 1;
    std::vector<std::string> taken;
    for (std::size_t j = std::min(w, n); j < std::min(w + k, n); ++j) taken.push_back(c.words[j].text);
    lines.push_back(joined(taken, " "));
    w += k;
  }
  return joined(lines, "\n");
}

// The text ASS writes for a cue: a line from its words when highlighting and
// the words reach that far, else from the line; braces and backslashes go.
// They become spaces here, since the writer checks the bytes on either side
// as UTF-8 apart: removing them never joins two bytes into one character.
std::string ass_text(const Cue& c, HighlightMode highlight) {
  std::vector<std::string> lines;
  std::size_t first = 0;
  for (const std::string& line : c.lines) {
    const std::size_t n = spaces(line);
    if (highlight != HighlightMode::Off && first + n < c.words.size()) {
      std::vector<std::string> taken;
      for (std::size_t i = first; i <= first + n; ++i) taken.push_back(c.words[i].text);
      lines.push_back(joined(taken, " "));
    } else {
      lines.push_back(line);
    }
    first += n + 1;
  }
  std::string s = joined(lines, "\n");
  std::replace_if(s.begin(), s.end(), [](char ch) { return ch == '{' || ch == '}' || ch == '\\'; }, ' ');
  return s;
}

void check_srt(const std::vector<Cue>& cues) {
  const std::string file = write_srt(cues);
  check(is_valid_utf8(file), file);
  const SrtRead read = read_srt(file);
  check(read.errors.empty(), read.errors.front());
  check(read.cues.size() == cues.size(), file);
  for (std::size_t i = 0; i < cues.size(); ++i) {
    const Cue& c = cues[i];
    const ReadCue& r = read.cues[i];
    check(r.start_ms == ms(c.start) && r.end_ms == ms(c.end), file);
    check(srt_essence(r.text) == srt_essence(joined(c.lines, "\n")), r.text);
  }
  const std::vector<ReadCue> scanned = read_srt_by_timing_lines(file);
  check(scanned.size() == cues.size(), file);
  for (std::size_t i = 0; i < cues.size(); ++i) {
    // Hours beyond an int are past what the scan can hold.
    if (ms(cues[i].start) < 3600000ull * 1000000 && ms(cues[i].end) < 3600000ull * 1000000) {
      check(scanned[i].start_ms == ms(cues[i].start) && scanned[i].end_ms == ms(cues[i].end), file);
    }
  }
}

void check_vtt(const std::vector<Cue>& cues, bool word_timing) {
  const std::string file = write_vtt(cues, word_timing);
  check(is_valid_utf8(file), file);
  const VttRead read = read_vtt(file);
  check(read.header, file);
  check(read.dropped.empty(), read.dropped.front());
  check(read.cues.size() == cues.size(), file);
  for (std::size_t i = 0; i < cues.size(); ++i) {
    const Cue& c = cues[i];
    const ReadCue& r = read.cues[i];
    check(r.start_ms == ms(c.start) && r.end_ms == ms(c.end), file);
    if (word_timing && !c.words.empty()) {
      check(vtt_essence(without_time_tags(r.text)) == vtt_essence(without_time_tags(vtt_word_text(c))), r.text);
    } else {
      check(vtt_essence(r.text) == vtt_essence(joined(c.lines, "\n")), r.text);
    }
  }
}

void check_ass(const std::vector<Cue>& cues, const Setup& setup) {
  const std::string script = write_ass(cues, setup.style, setup.options);
  check(is_valid_utf8(script), script);
  const AssRead read = read_ass(script);
  check(read.errors.empty(), read.errors.front());
  check(read.lines == 13 + cues.size(), script);
  check(read.style_lines == 1, script);
  check(read.cues.size() == cues.size(), script);
  for (std::size_t i = 0; i < cues.size(); ++i) {
    const Cue& c = cues[i];
    const ReadCue& r = read.cues[i];
    check(r.start_ms == ass_ms(c.start) && r.end_ms == ass_ms(c.end), script);
    const std::string shown = replace_all(strip_between(r.text, '{', '}'), "\\N", "\n");
    check(essence(shown) == essence(ass_text(c, setup.style.highlight)), r.text);
  }

  const std::string font = ass_font_name(setup.style.font);
  check(is_valid_utf8(font), font);
  check(font.find_first_of(",\r\n{}\\"s + '\0') == std::string::npos, font);
  for (const Cue& c : cues) {
    for (const Word& w : c.words) {
      const std::string piece = ass_dialogue_text(w.text, setup.style.font, &setup.options);
      check(is_valid_utf8(piece), piece);
      check(piece.find_first_of("\r\n"s + '\0') == std::string::npos, piece);
    }
  }
}

void check_json(const std::vector<Cue>& cues) {
  const std::string doc = write_json(cues);
  check(is_valid_utf8(doc), doc);
  auto parsed = json::parse(doc);
  check(parsed.ok(), doc);
  const json::Value* format = parsed->find("format");
  check(format != nullptr && format->kind() == json::Kind::String && format->as_string() == "orvek-captions", doc);
  const json::Value* list = parsed->find("cues");
  check(list != nullptr && list->kind() == json::Kind::Array && list->items().size() == cues.size(), doc);

  // Times that are not finite are written as null and rightly do not read back.
  for (const Cue& c : cues) {
    if (!std::isfinite(c.start) || !std::isfinite(c.end)) return;
    for (const Word& w : c.words) {
      if (!std::isfinite(w.start) || !std::isfinite(w.end)) return;
    }
  }
  auto back = json::read<std::vector<Cue>>(*list);
  check(back.ok(), back.error().text());
  check(back->size() == cues.size(), doc);
  for (std::size_t i = 0; i < cues.size(); ++i) {
    const Cue& c = cues[i];
    const Cue& b = (*back)[i];
    check(b.start == c.start && b.end == c.end && b.speaker == c.speaker, doc);
    check(b.lines.size() == c.lines.size() && b.words.size() == c.words.size(), doc);
    for (std::size_t k = 0; k < c.lines.size(); ++k) check(b.lines[k] == lossy_utf8(c.lines[k]), doc);
    for (std::size_t k = 0; k < c.words.size(); ++k) {
      const Word& w = c.words[k];
      const Word& v = b.words[k];
      check(v.text == lossy_utf8(w.text) && v.start == w.start && v.end == w.end && v.speaker == w.speaker, doc);
    }
  }
}

void check_transcript(const std::vector<Cue>& cues) {
  std::size_t named = 0;
  const std::string text = write_transcript(cues, [&](std::uint32_t s) {
    ++named;
    return "S" + std::to_string(s);
  });
  check(!text.empty() && text.back() == '\n', text);
  check(is_valid_utf8(text), text);
  // One name per paragraph header of a cue with a speaker.
  std::size_t headers = 0;
  for (std::size_t i = 0; i < cues.size(); ++i) {
    const bool continues = i > 0 && cues[i].speaker == cues[i - 1].speaker &&
                           std::round((cues[i].start - cues[i - 1].end) * 1000.0) <= 2000.0;
    if (!continues && cues[i].speaker) ++headers;
  }
  check(named == headers, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  const Setup setup = read_setup(in);
  const std::vector<Cue> cues = read_cues(in);
  check_srt(cues);
  check_vtt(cues, false);
  check_vtt(cues, true);
  check_ass(cues, setup);
  check_json(cues);
  check_transcript(cues);
  return 0;
}
