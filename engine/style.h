/*
 * Holds the caption settings as plain values and ties them to JSON through trait specialisations.
 * Sizes are percentages, so one style fits pictures of different resolutions; write_ass turns them
 * into pixels. Style{}, default_style() and the defaults() hook give the same values, so the
 * member initialisers are the one place to change a default.
 */
#pragma once
// The caption style: how captions look over a picture.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_record.h"

namespace orvek {

enum class CaptionFrame : std::uint8_t { Landscape, Vertical, Square };
enum class CaptionPosition : std::uint8_t { Bottom, Center, Top };
// Word switches the colour with timed tags around each word; Karaoke uses \k durations.
enum class HighlightMode : std::uint8_t { Off, Word, Karaoke };

struct Style {
  // write_ass takes its picture size from AssRenderOptions, not from this.
  CaptionFrame frame = CaptionFrame::Landscape;
  CaptionPosition position = CaptionPosition::Bottom;
  // Percent of picture height: 8 at 1080 gives 86 px. Center ignores it.
  double margin_pct = 8.0;
  // Percent of picture height: 5 at 1080 gives 54 px, with a floor of 8 px.
  double size_pct = 5.0;
  std::string font = "Noto Sans Ethiopic";
  bool bold = true;
  std::string text_color = "#FFFFFF";
  HighlightMode highlight = HighlightMode::Word;
  std::string highlight_color = "#FFD34D";
  std::string stroke_color = "#000000";
  // Percent of the text size, not of the picture: 8 of 54 px gives 4.3.
  double stroke_pct = 8.0;
  bool box_enabled = false;
  std::string box_color = "#000000";
  // 1 is solid; write_ass clamps it and inverts it to alpha, so 0.6 gives 102 of 255.
  double box_opacity = 0.6;

  // Doubles compare exactly, so a style holding NaN differs even from itself.
  bool operator==(const Style&) const = default;
};

Style default_style();

// "Style { frame: Landscape, ... }", embedded in "invalid caption style: {}".
std::string debug_text(const Style& style);

// "#RRGGBB" (white space around and any leading "#" ignored) as red in the low
// byte, green in the middle, blue in the high byte; 0xFFFFFF for anything else.
std::uint32_t parse_hex_color(std::string_view text);

}  // namespace orvek

// JSON names are lowercase, in enumerator order, and separate from the capitalised debug names in
// style.cpp.
template <>
struct orvek::json::EnumTraits<orvek::CaptionFrame> {
  static constexpr std::string_view name = "CaptionFrame";
  static constexpr std::array<std::string_view, 3> names = {"landscape", "vertical", "square"};
};

template <>
struct orvek::json::EnumTraits<orvek::CaptionPosition> {
  static constexpr std::string_view name = "CaptionPosition";
  static constexpr std::array<std::string_view, 3> names = {"bottom", "center", "top"};
};

template <>
struct orvek::json::EnumTraits<orvek::HighlightMode> {
  static constexpr std::string_view name = "HighlightMode";
  static constexpr std::array<std::string_view, 3> names = {"off", "word", "karaoke"};
};

template <>
struct orvek::json::RecordTraits<orvek::Style> {
  static constexpr std::string_view name = "Style";
  static constexpr std::size_t array_min = 0;
  // No field is marked kRequired.
  static constexpr auto fields = std::make_tuple(
      field("frame", &Style::frame), field("position", &Style::position),
      field("margin_pct", &Style::margin_pct), field("size_pct", &Style::size_pct),
      field("font", &Style::font), field("bold", &Style::bold),
      field("text_color", &Style::text_color), field("highlight", &Style::highlight),
      field("highlight_color", &Style::highlight_color),
      field("stroke_color", &Style::stroke_color), field("stroke_pct", &Style::stroke_pct),
      field("box_enabled", &Style::box_enabled), field("box_color", &Style::box_color),
      field("box_opacity", &Style::box_opacity));
  static Style defaults() { return default_style(); }
};
