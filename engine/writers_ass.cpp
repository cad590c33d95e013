#include "engine/writers.h"

#include <algorithm>
#include <cmath>

#include "base/numtext.h"
#include "base/utf8.h"
#include "engine/writers_common.h"

namespace orvek {

using namespace writers_detail;

namespace {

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
