/*
 * Turns a Style into one line of debug text and colour texts into packed numbers. debug_text walks
 * the fields in declaration order, appending to a single string through the small helpers;
 * parse_hex_color stands apart and reports bad input only by returning white. Nothing here keeps
 * state between calls.
 */
#include "engine/style.h"

#include "base/numtext.h"
#include "base/utf8.h"

namespace orvek {

Style default_style() { return Style{}; }

namespace {

// The three tables are indexed by enumerator value, so their order must follow the enums in
// style.h.
constexpr std::string_view kFrameDebug[] = {"Landscape", "Vertical", "Square"};
constexpr std::string_view kPositionDebug[] = {"Bottom", "Center", "Top"};
constexpr std::string_view kHighlightDebug[] = {"Off", "Word", "Karaoke"};

// Quotes and escapes a text so that the result stays on one line. Bytes next_scalar cannot decode
// are not escaped.
void append_debug_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    char32_t c = next_scalar(s, i);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        // Control characters: C0, DEL and the C1 range up to 0x9F.
        if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
          out += "\\u{";
          bool started = false;
          for (int shift = 20; shift >= 0; shift -= 4) {
            unsigned digit = (c >> shift) & 0xF;
            if (digit != 0 || started || shift == 0) {
              out.push_back(kHex[digit]);
              started = true;
            }
          }
          out.push_back('}');
        } else {
          // Copies the source bytes instead of re-encoding c, so invalid UTF-8 passes through
          // unchanged.
          out.append(s.substr(start, i - start));
        }
    }
  }
  out.push_back('"');
}

void field_name(std::string& out, std::string_view name, bool first = false) {
  if (!first) out += ", ";
  out += name;
  out += ": ";
}

}  // namespace

// A field added to Style must be added here by hand.
std::string debug_text(const Style& s) {
  std::string out = "Style { ";
  field_name(out, "frame", true);
  // The remainder keeps an out-of-range enum value inside the table: 4 would print as Vertical.
  out += kFrameDebug[static_cast<std::size_t>(s.frame) % 3];
  field_name(out, "position");
  out += kPositionDebug[static_cast<std::size_t>(s.position) % 3];
  field_name(out, "margin_pct");
  append_debug_number(out, s.margin_pct);
  field_name(out, "size_pct");
  append_debug_number(out, s.size_pct);
  field_name(out, "font");
  append_debug_string(out, s.font);
  field_name(out, "bold");
  out += s.bold ? "true" : "false";
  field_name(out, "text_color");
  append_debug_string(out, s.text_color);
  field_name(out, "highlight");
  out += kHighlightDebug[static_cast<std::size_t>(s.highlight) % 3];
  field_name(out, "highlight_color");
  append_debug_string(out, s.highlight_color);
  field_name(out, "stroke_color");
  append_debug_string(out, s.stroke_color);
  field_name(out, "stroke_pct");
  append_debug_number(out, s.stroke_pct);
  field_name(out, "box_enabled");
  out += s.box_enabled ? "true" : "false";
  field_name(out, "box_color");
  append_debug_string(out, s.box_color);
  field_name(out, "box_opacity");
  append_debug_number(out, s.box_opacity);
  out += " }";
  return out;
}

std::uint32_t parse_hex_color(std::string_view text) {
  constexpr std::uint32_t kWhite = 0xFFFFFF;
  std::string_view t = trim_white_space(text);
  while (!t.empty() && t.front() == '#') t.remove_prefix(1);
  // Three-digit and eight-digit forms end here, as does "# FFFFFF", whose inner space is left
  // after the trim.
  if (t.size() != 6) return kWhite;
  std::uint32_t channels[3];
  for (int i = 0; i < 3; ++i) {
    // Only ASCII hex digits qualify, so a multi-byte character anywhere fails.
    int hi = hex_digit(t[2 * i]);
    int lo = hex_digit(t[2 * i + 1]);
    if (hi < 0 || lo < 0) return kWhite;
    channels[i] = static_cast<std::uint32_t>(hi * 16 + lo);
  }
  // "#FFD34D" gives 255 + 211 * 256 + 77 * 65536 = 0x4DD3FF, the BBGGRR order append_ass_color
  // prints.
  return channels[0] + channels[1] * 256u + channels[2] * 65536u;
}

}  // namespace orvek
