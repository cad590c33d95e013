#include "engine/writers.h"

#include <algorithm>
#include <cmath>

#include "base/json.h"
#include "base/numtext.h"
#include "base/utf8.h"

namespace orvek {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// ---- numbers and times ----------------------------------------------------------

void append_padded(std::string& out, std::uint64_t v, int width) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(digits[--n]);
}

// round(t x per_second) as a count: negative and NaN times give 0, times too
// large for the count saturate.
std::uint64_t time_count(double seconds, double per_second) {
  if (!(seconds > 0.0)) return 0;
  return saturate_u64(round_half_away(seconds * per_second));
}

// hh:mm:ss<sep>mmm, hours with at least two digits and no upper limit.
void append_ms_clock(std::string& out, double seconds, char separator) {
  std::uint64_t n = time_count(seconds, 1000.0);
  append_padded(out, n / 3600000, 2);
  out.push_back(':');
  append_padded(out, n % 3600000 / 60000, 2);
  out.push_back(':');
  append_padded(out, n % 60000 / 1000, 2);
  out.push_back(separator);
  append_padded(out, n % 1000, 3);
}

void append_transcript_clock(std::string& out, double seconds) {
  std::uint64_t n = time_count(seconds, 1.0);
  append_padded(out, n / 3600, 2);
  out.push_back(':');
  append_padded(out, n / 60 % 60, 2);
  out.push_back(':');
  append_padded(out, n % 60, 2);
}

// H:MM:SS.cc
void append_ass_clock(std::string& out, double seconds) {
  std::uint64_t c = time_count(seconds, 100.0);
  append_uint(out, c / 360000);
  out.push_back(':');
  append_padded(out, c / 6000 % 60, 2);
  out.push_back(':');
  append_padded(out, c / 100 % 60, 2);
  out.push_back('.');
  append_padded(out, c % 100, 2);
}

// Invalid UTF-8 written as U+FFFD, as the JSON writer does: ffmpeg drops a
// subtitle whose text is not valid UTF-8.
void append_valid_utf8(std::string& out, std::string_view s) {
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t at = i;
    if (next_scalar(s, i) == kReplacementChar && s.substr(at, i - at) != kReplacement) {
      out.append(s.substr(copied, at - copied));
      out.append(kReplacement);
      copied = i;
    }
  }
  out.append(s.substr(copied));
}

// A size for the buffer up front: each time it grows, the text written so far
// is copied.
struct SizeGuess {
  std::size_t per_cue = 0;
  std::size_t per_line = 0;  // besides the line's own bytes
  std::size_t per_word = 0;  // besides the word's own bytes
  bool lines = true;
  bool words = false;
};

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

// ---- SRT and WebVTT cue text ---------------------------------------------------------

// Writes the text lines of one cue so that a reader gets the cue back whole:
// a CR or LF inside a text starts a new line, lines that are empty or only
// white space are left out (an empty line ends the cue), NUL and invalid UTF-8
// become U+FFFD (ffmpeg drops cues holding them), and in WebVTT "-->" becomes
// "--&gt;" (a parser would take the line for a timing line).
class CueTextWriter {
 public:
  CueTextWriter(std::string& out, std::string_view eol, bool vtt)
      : out_(out), eol_(eol), vtt_(vtt), line_start_(out.size()) {}

  void text(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
      std::size_t j = i;
      while (j < s.size() && !special(s[j])) ++j;
      plain(s.substr(i, j - i));
      if (j == s.size()) break;
      char c = s[j++];
      if (c == '\r' || c == '\n') {
        if (c == '\r' && j < s.size() && s[j] == '\n') ++j;
        end_line();
      } else if (c == '\0') {
        out_.append(kReplacement);
        visible_ = true;
      } else {  // '>' in WebVTT
        bool arrow = out_.size() - line_start_ >= 2 && out_.ends_with("--");
        out_.append(arrow ? "&gt;" : ">");
        visible_ = true;
      }
      i = j;
    }
  }

  // The writer's own markup (time tags, separators): not text of its own.
  void markup(std::string_view s) { out_.append(s); }

  void end_line() {
    if (visible_) {
      out_.append(eol_);
      wrote_line_ = true;
    } else {
      out_.resize(line_start_);
    }
    line_start_ = out_.size();
    visible_ = false;
  }

  bool wrote_line() const { return wrote_line_; }

 private:
  bool special(char c) const { return c == '\r' || c == '\n' || c == '\0' || (vtt_ && c == '>'); }

  void plain(std::string_view s) {
    if (s.empty()) return;
    if (!visible_ && !is_blank(s)) visible_ = true;
    append_valid_utf8(out_, s);
  }

  std::string& out_;
  std::string_view eol_;
  bool vtt_;
  std::size_t line_start_;
  bool visible_ = false;
  bool wrote_line_ = false;
};

// The later of the two times; when one is not a number, the other.
double tag_time(double word_start, double cue_start) {
  if (std::isnan(word_start)) return cue_start;
  if (std::isnan(cue_start)) return word_start;
  return std::max(word_start, cue_start);
}

void append_vtt_words(CueTextWriter& text, std::string& tag, const Cue& cue) {
  const std::size_t n = cue.words.size();
  std::size_t w = 0;
  for (const std::string& line : cue.lines) {
    const std::size_t k = count_spaces(line) + 1;
    const std::size_t first = std::min(w, n);
    const std::size_t last = std::min(w + k, n);
    for (std::size_t j = first; j < last; ++j) {
      if (j > first) text.markup(" ");
      if (j != 0) {
        tag.assign("<");
        append_ms_clock(tag, tag_time(cue.words[j].start, cue.start), '.');
        tag.push_back('>');
        text.markup(tag);
      }
      text.text(cue.words[j].text);
    }
    text.end_line();
    w += k;
  }
}

// ---- ASS -------------------------------------------------------------------------------

void append_hex(std::string& out, std::uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

// &HAABBGGRR from a colour text; not a colour gives white.
void append_ass_color(std::string& out, std::string_view color, std::uint32_t alpha = 0) {
  out.append("&H");
  append_hex(out, alpha, 2);
  append_hex(out, parse_hex_color(color) & 0xFFFFFF, 6);
}

bool is_ethiopic(char32_t c) {
  return (c >= 0x1200 && c <= 0x139F) || (c >= 0x2D80 && c <= 0x2DDF) || (c >= 0xAB00 && c <= 0xAB2F);
}

bool needs_fallback(std::string_view piece, bool fallback_latin) {
  if (fallback_latin) {
    return std::any_of(piece.begin(), piece.end(),
                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
  }
  std::size_t i = 0;
  while (i < piece.size()) {
    if (is_ethiopic(next_scalar(piece, i))) return true;
  }
  return false;
}

// Braces and backslashes would open override tags; a line break would end
// the Dialogue line, so it becomes the script's own "\N"; NUL would end the
// event's text for the reader, and invalid UTF-8 makes ffmpeg drop the event.
void append_clean_piece(std::string& out, std::string_view piece) {
  std::size_t i = 0;
  while (i < piece.size()) {
    std::size_t j = i;
    while (j < piece.size() && piece[j] != '{' && piece[j] != '}' && piece[j] != '\\' &&
           piece[j] != '\r' && piece[j] != '\n' && piece[j] != '\0') {
      ++j;
    }
    append_valid_utf8(out, piece.substr(i, j - i));
    if (j == piece.size()) break;
    char c = piece[j++];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && j < piece.size() && piece[j] == '\n') ++j;
      out.append("\\N");
    } else if (c == '\0') {
      out.append(kReplacement);
    }
    i = j;
  }
}

// The font names are already clean here.
struct FontSwitch {
  std::string_view font;
  std::optional<std::string> fallback;
  bool fallback_latin = false;
};

void append_dialogue_text(std::string& out, std::string_view piece, const FontSwitch& fonts) {
  if (!fonts.fallback || !needs_fallback(piece, fonts.fallback_latin)) {
    append_clean_piece(out, piece);
    return;
  }
  out.append("{\\fn");
  out.append(*fonts.fallback);
  out.push_back('}');
  append_clean_piece(out, piece);
  out.append("{\\fn");
  out.append(fonts.font);
  out.push_back('}');
}

// A rounded tag count (milliseconds, centiseconds) of a non-negative time: NaN
// gives 0 and a value beyond the count saturates, so no "nan" or "inf" reaches
// the script.
void append_tag_count(std::string& out, double seconds, double per_second) {
  append_uint(out, time_count(seconds, per_second));
}

// \t(t,t,\1c colour): an instant colour switch at t ms into the event.
// libass reads an end time of 0 as the end of the event and would fade the
// colour over the whole event instead, so a switch at 0 ends at 1 ms.
void append_color_switch(std::string& out, double seconds, std::string_view color) {
  const std::uint64_t t = time_count(seconds, 1000.0);
  out.append("\\t(");
  append_uint(out, t);
  out.push_back(',');
  append_uint(out, t == 0 ? 1 : t);
  out.append(",\\1c");
  out.append(color);
  out.push_back(')');
}

// What every Dialogue line needs from the style, worked out once per script.
struct DialogueLook {
  HighlightMode highlight = HighlightMode::Off;
  std::string text_color;       // &H00BBGGRR
  std::string highlight_color;  // &H00BBGGRR
  FontSwitch fonts;
};

void append_ass_line(std::string& out, const Cue& cue, std::string_view line, std::size_t first,
                     const DialogueLook& look) {
  const FontSwitch& fonts = look.fonts;
  const std::size_t n = count_spaces(line);
  const bool per_word = look.highlight != HighlightMode::Off && first + n < cue.words.size();
  if (!per_word) {
    std::size_t start = 0;
    while (true) {
      std::size_t space = line.find(' ', start);
      append_dialogue_text(out, line.substr(start, space == std::string_view::npos ? space : space - start),
                           fonts);
      if (space == std::string_view::npos) break;
      out.push_back(' ');
      start = space + 1;
    }
    return;
  }
  for (std::size_t i = first; i <= first + n; ++i) {
    if (i > first) out.push_back(' ');
    const Word& word = cue.words[i];
    // The comparisons also turn NaN into 0 (S) and into S (U).
    const double rel_start = word.start - cue.start;
    const double s = rel_start > 0.0 ? rel_start : 0.0;
    const double next = i + 1 < cue.words.size() ? cue.words[i + 1].start : cue.end;
    const double e = next - cue.start;
    const double u = e > s ? e : s;
    if (look.highlight == HighlightMode::Word) {
      out.append("{\\1c");
      out.append(look.text_color);
      append_color_switch(out, s, look.highlight_color);
      append_color_switch(out, u, look.text_color);
      out.push_back('}');
    } else {
      if (i == 0 && s > 0.0) {
        out.append("{\\k");
        append_tag_count(out, s, 100.0);
        out.push_back('}');
      }
      out.append("{\\k");
      append_tag_count(out, u - s, 100.0);
      out.push_back('}');
    }
    append_dialogue_text(out, word.text, fonts);
  }
}

double finite_or(double v, double fallback) { return std::isfinite(v) ? v : fallback; }

}  // namespace

// ---- SRT ------------------------------------------------------------------------------

std::string write_srt(const std::vector<Cue>& cues) {
  std::string out;
  out.reserve(guess_size(cues, {.per_cue = 40, .per_line = 2}));
  std::uint64_t number = 0;
  for (const Cue& cue : cues) {
    append_uint(out, ++number);
    out.append("\r\n");
    append_ms_clock(out, cue.start, ',');
    out.append(" --> ");
    append_ms_clock(out, cue.end, ',');
    out.append("\r\n");
    CueTextWriter text(out, "\r\n", false);
    for (const std::string& line : cue.lines) {
      text.text(line);
      text.end_line();
    }
    out.append("\r\n");
  }
  return out;
}

// ---- WebVTT ---------------------------------------------------------------------------

std::string write_vtt(const std::vector<Cue>& cues, bool word_timing) {
  std::string out;
  out.reserve(guess_size(cues, {.per_cue = 32,
                                .per_line = 1,
                                .per_word = 16,
                                .lines = !word_timing,
                                .words = word_timing}));
  out.append("WEBVTT\n\n");
  std::string tag;
  for (const Cue& cue : cues) {
    append_ms_clock(out, cue.start, '.');
    out.append(" --> ");
    append_ms_clock(out, cue.end, '.');
    out.push_back('\n');
    CueTextWriter text(out, "\n", true);
    if (word_timing && !cue.words.empty()) {
      append_vtt_words(text, tag, cue);
    } else {
      for (const std::string& line : cue.lines) {
        text.text(line);
        text.end_line();
      }
    }
    // A cue without text keeps an empty text line before the empty line.
    out.append(text.wrote_line() ? "\n" : "\n\n");
  }
  return out;
}

// ---- JSON caption format -----------------------------------------------------------

std::string write_json(const std::vector<Cue>& cues) {
  json::Writer w(json::Writer::Layout::Pretty);
  w.begin_object();
  w.key("format");
  w.string("orvek-captions");
  w.key("version");
  w.number(std::uint64_t{1});
  w.key("cues");
  json::write(w, cues);
  w.end_object();
  return w.take();
}

// ---- transcript ----------------------------------------------------------------------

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

// ---- ASS --------------------------------------------------------------------------------

std::string ass_font_name(std::string_view family) {
  std::string out;
  out.reserve(family.size());
  for (char c : family) {
    if (c == ',') out.push_back(' ');
    else if (c != '\r' && c != '\n' && c != '\0' && c != '{' && c != '}' && c != '\\') out.push_back(c);
  }
  return lossy_utf8(out);
}

std::string ass_dialogue_text(std::string_view piece, std::string_view font,
                              const AssRenderOptions* fallback) {
  std::string clean_font = ass_font_name(font);
  FontSwitch fonts{clean_font, std::nullopt, false};
  if (fallback != nullptr && fallback->fallback_family) {
    fonts.fallback = ass_font_name(*fallback->fallback_family);
    fonts.fallback_latin = fallback->fallback_latin;
  }
  std::string out;
  append_dialogue_text(out, piece, fonts);
  return out;
}

std::string write_ass(const std::vector<Cue>& cues, const Style& style,
                      const AssRenderOptions& options) {
  const std::uint32_t width = std::max<std::uint32_t>(options.width, 16);
  const std::uint32_t height = std::max<std::uint32_t>(options.height, 16);
  const double w = width;
  const double h = height;
  double px = style.size_pct / 100.0 * h;
  // Not a number, and any size that cannot be drawn, takes the 8 px floor.
  if (!(px >= 8.0) || !std::isfinite(px)) px = 8.0;
  const std::string font = ass_font_name(style.font);
  DialogueLook look{style.highlight, {}, {}, FontSwitch{font, std::nullopt, options.fallback_latin}};
  if (options.fallback_family) look.fonts.fallback = ass_font_name(*options.fallback_family);
  append_ass_color(look.text_color, style.text_color);
  append_ass_color(look.highlight_color, style.highlight_color);

  std::string out;
  const bool word_tags = style.highlight == HighlightMode::Word;
  out.reserve(1024 + guess_size(cues, {.per_cue = 48,
                                       .per_line = 2,
                                       .per_word = word_tags ? std::size_t{96} : std::size_t{16},
                                       .words = style.highlight != HighlightMode::Off}));
  out.append("[Script Info]\nScriptType: v4.00+\nPlayResX: ");
  append_uint(out, width);
  out.append("\nPlayResY: ");
  append_uint(out, height);
  out.append(
      "\nScaledBorderAndShadow: yes\nWrapStyle: 2\n\n[V4+ Styles]\n"
      "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, "
      "BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, "
      "BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
      "Style: Orvek,");
  out.append(font);
  out.push_back(',');
  // Non-finite results (an unusable scale, stroke or margin) would put "inf"
  // or "nan" into the style line; they fall back to the unscaled size and to 0.
  double font_size = round_half_away(options.font_scale * px * 10.0) / 10.0;
  if (!std::isfinite(font_size)) font_size = finite_or(round_half_away(px * 10.0) / 10.0, px);
  append_ass_number(out, font_size);
  out.push_back(',');
  const bool karaoke = style.highlight == HighlightMode::Karaoke;
  append_ass_color(out, karaoke ? style.highlight_color : style.text_color);
  out.push_back(',');
  append_ass_color(out, style.text_color);
  out.push_back(',');
  append_ass_color(out, style.stroke_color);
  out.push_back(',');
  if (style.box_enabled) {
    // NaN opacity counts as 0 (a clear box).
    const double o = style.box_opacity > 1.0 ? 1.0 : (style.box_opacity > 0.0 ? style.box_opacity : 0.0);
    const double alpha = std::clamp(round_half_away((1.0 - o) * 255.0), 0.0, 255.0);
    append_ass_color(out, style.box_color, static_cast<std::uint32_t>(alpha));
  } else {
    out.append("&H00000000");
  }
  out.append(style.bold ? ",-1" : ",0");
  out.append(",0,0,0,100,100,0,0,");
  out.append(style.box_enabled ? "4" : "1");
  out.push_back(',');
  append_ass_number(out, finite_or(round_half_away(px * style.stroke_pct / 100.0 * 10.0) / 10.0, 0.0));
  out.append(",0,");
  out.append(style.position == CaptionPosition::Center ? "5"
             : style.position == CaptionPosition::Top  ? "8"
                                                       : "2");
  out.push_back(',');
  const double margin_side = round_half_away(w * 0.05);
  append_ass_number(out, margin_side);
  out.push_back(',');
  append_ass_number(out, margin_side);
  out.push_back(',');
  append_ass_number(out, style.position == CaptionPosition::Center
                             ? 0.0
                             : finite_or(round_half_away(style.margin_pct / 100.0 * h), 0.0));
  out.append(
      ",1\n\n[Events]\n"
      "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n");

  for (const Cue& cue : cues) {
    out.append("Dialogue: 0,");
    append_ass_clock(out, cue.start);
    out.push_back(',');
    append_ass_clock(out, cue.end);
    out.append(",Orvek,,0,0,0,,");
    std::size_t first = 0;
    for (std::size_t i = 0; i < cue.lines.size(); ++i) {
      if (i > 0) out.append("\\N");
      append_ass_line(out, cue, cue.lines[i], first, look);
      first += count_spaces(cue.lines[i]) + 1;
    }
    out.push_back('\n');
  }
  return out;
}

}  // namespace orvek
