#pragma once
// Caption file writers: SRT, WebVTT, the JSON caption format, the plain
// transcript and ASS. Each is a pure function that builds the whole file in one
// pass into one growing buffer; none fails. Below them, the table of caption
// formats through which callers choose a writer by the format's name.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cues.h"
#include "engine/style.h"

namespace orvek {

// Lines end with "\r\n"; cues numbered from 1 in list order. A text line
// that readers would take for a timing line gets U+2060 WORD JOINER between
// the "--" and ">" of its arrow, so the cue stays whole and looks the same.
std::string write_srt(const std::vector<Cue>& cues);

// With `word_timing`, a cue that has words is written from its words, each but
// the first preceded by a "<time>" tag; otherwise from its stored lines.
std::string write_vtt(const std::vector<Cue>& cues, bool word_timing);

// The two-space indented "orvek-captions" document, version 1.
std::string write_json(const std::vector<Cue>& cues);

// The text shown for a speaker number in a paragraph header.
using SpeakerName = std::function<std::string(std::uint32_t)>;

// Paragraphs of one speaker; a gap of more than 2 s starts a new one.
std::string write_transcript(const std::vector<Cue>& cues, const SpeakerName& speaker_name);

// The fonts and canvas chosen by the caller of write_ass.
struct AssRenderOptions {
  // Font for the pieces in the second script; none means no font switching.
  std::optional<std::string> fallback_family;
  // true: the fallback serves Latin letters; false: it serves Ethiopic.
  bool fallback_latin = false;
  // Multiplier of the font size for families that draw small.
  double font_scale = 1.0;
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
};

// A v4.00+ script with the one style "Orvek" and one Dialogue line per cue.
std::string write_ass(const std::vector<Cue>& cues, const Style& style,
                      const AssRenderOptions& options);

// One word or piece as Dialogue text: braces and backslashes removed, line
// breaks as "\N", NUL and invalid UTF-8 as U+FFFD, and wrapped in a switch to
// the fallback family when `fallback` (used only when it has a family) says
// the piece needs it.
std::string ass_dialogue_text(std::string_view piece, std::string_view font,
                              const AssRenderOptions* fallback);

// A font family name as it can stand in the script: commas become spaces;
// line breaks, NUL, braces and backslashes are removed; invalid UTF-8 becomes
// U+FFFD.
std::string ass_font_name(std::string_view family);

// ---- caption formats -------------------------------------------------------------

// What a format's writer may need besides the cues; each format reads only
// its own fields.
struct CaptionWriteOptions {
  Style style = default_style();  // "ass"
  AssRenderOptions ass;           // "ass"
  SpeakerName speaker_name;       // "txt"; none shows the speaker number
};

struct CaptionFormat {
  std::string_view name;          // as requests and commands give it, matched byte for byte
  std::string_view extension;     // of its files, without the dot
  std::string_view content_type;  // of an HTTP answer that carries the file
  bool served;                    // by the local service (result route and folder queue)
  // The whole file; WebVTT with word timing on, as every caller wants it.
  std::string (*write)(const std::vector<Cue>& cues, const CaptionWriteOptions& options);
};

// Every caption format; the served ones in the order the folder queue writes
// their files.
std::span<const CaptionFormat> caption_formats();

// The format of that exact name, or none.
const CaptionFormat* find_caption_format(std::string_view name);

}  // namespace orvek
