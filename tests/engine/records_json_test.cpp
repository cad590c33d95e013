// JSON forms of the caption records and the style.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/cues.h"
#include "engine/style.h"

namespace orvek {
namespace {

using json::read_text;
using json::to_compact;
using json::to_pretty;

// Pins the JSON text of words, cues, cue options, media items and styles, in both directions.
// Records are written and compared with exact text, or read from object and array forms and
// compared with expected records. Tables of bad input compare the full error message, so a change
// of wording fails here too. The last tests cover the debug text of a style, which has its own
// rules for numbers and escapes, and the parsing of hex colours.
TEST(RecordsJson, WordForms) {
  EXPECT_EQ(to_compact(Word{"hi", 1.0, 2.5, std::nullopt}), R"({"text":"hi","start":1.0,"end":2.5})");
  // Spaces around the text are kept, and 1e-5 is written out as 0.00001 instead of with an
  // exponent.
  EXPECT_EQ(to_compact(Word{" a ", 0.0, 1e-5, 7u}), R"({"text":" a ","start":0.0,"end":0.00001,"speaker":7})");
  // A time that is not finite is written as null, which no reader takes back.
  std::string inf = to_compact(Word{"x", std::numeric_limits<double>::infinity(), 1.0, std::nullopt});
  EXPECT_EQ(inf, R"({"text":"x","start":null,"end":1.0})");
  EXPECT_FALSE(read_text<Word>(inf).ok());

  // Whole numbers are accepted for times, and a null speaker reads the same as a missing one.
  auto w = read_text<Word>(R"({"text":"a","start":1,"end":2,"speaker":null})");
  ASSERT_TRUE(w.ok()) << w.error().text();
  EXPECT_EQ(*w, (Word{"a", 1.0, 2.0, std::nullopt}));
  // The array form may stop early when only optional fields remain. Speaker is the last of the
  // four, so three values are enough.
  auto arr = read_text<Word>(R"(["a",1,2])");
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(*arr, (Word{"a", 1.0, 2.0, std::nullopt}));
}

TEST(RecordsJson, ReadFailures) {
  struct Case {
    const char* what;
    // The result is reduced to a bool or an error, so readers of four different record types fit
    // in one table. The lambdas below capture nothing, which is what lets them convert to this
    // plain function pointer.
    Result<bool, json::Error> (*read)(const char*);
    const char* text;
    const char* message;  // expected json::Error::message
  };
  auto word = [](const char* t) -> Result<bool, json::Error> {
    auto r = read_text<Word>(t);
    // The reader's own error is passed on unchanged, since its message is what the table compares.
    if (!r) return fail(r.error());
    return true;
  };
  auto cue = [](const char* t) -> Result<bool, json::Error> {
    auto r = read_text<Cue>(t);
    if (!r) return fail(r.error());
    return true;
  };
  auto options = [](const char* t) -> Result<bool, json::Error> {
    auto r = read_text<CueOptions>(t);
    if (!r) return fail(r.error());
    return true;
  };
  auto media = [](const char* t) -> Result<bool, json::Error> {
    auto r = read_text<MediaItem>(t);
    if (!r) return fail(r.error());
    return true;
  };
  // The speaker value 4294967296 is 2^32, one more than a u32 can hold. It gives "invalid value",
  // as -1 does, while 1.5 is the wrong type altogether. The length messages for short arrays name
  // the full field count, though fewer values may do: a word needs three, yet the text says 4. The
  // options array has ten values for nine fields and is refused for its length.
  const Case cases[] = {
      {"word without end", word, R"({"text":"a","start":1})", "missing field `end`"},
      {"word fraction speaker", word, R"({"text":"a","start":1,"end":2,"speaker":1.5})",
       "invalid type: floating point `1.5`, expected u32"},
      {"word negative speaker", word, R"({"text":"a","start":1,"end":2,"speaker":-1})",
       "invalid value: integer `-1`, expected u32"},
      {"word speaker too large", word, R"({"text":"a","start":1,"end":2,"speaker":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"word string start", word, R"({"text":"a","start":"1","end":2})",
       "invalid type: string \"1\", expected f64"},
      {"word short array", word, R"(["a",1])", "invalid length 2, expected struct Word with 4 elements"},
      {"word long array", word, R"(["a",1,2,3,4])", "invalid length 5, expected fewer elements in array"},
      {"word wrong kind", word, "3", "invalid type: integer `3`, expected struct Word"},
      {"cue short array", cue, R"([0.5,1.0,["x"]])", "invalid length 3, expected struct Cue with 5 elements"},
      {"cue missing words", cue, R"({"start":0,"end":1,"lines":[]})", "missing field `words`"},
      {"options duplicate gap", options, R"({"gap":0.1,"gap":0.2})", "duplicate field `gap`"},
      {"options fraction count", options, R"({"max_lines":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {"options long array", options, "[1,1,1,1,1,1,1,1,1,1]", "invalid length 10, expected fewer elements in array"},
      {"options wrong kind", options, "\"standard\"", "invalid type: string \"standard\", expected struct CueOptions"},
      {"media empty object", media, "{}", "missing field `path`"},
      {"media empty array", media, "[]", "invalid length 0, expected struct MediaItem with 4 elements"},
  };
  for (const Case& c : cases) {
    auto r = c.read(c.text);
    // Stops the test here if the text was accepted, because the next line needs an error to read.
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message, c.message) << c.what;
  }
}

TEST(RecordsJson, CueForms) {
  Cue cue{0.5, 1.0, {"hi there"}, {{"hi", 0.5, 0.7, 1u}, {"there", 0.7, 1.0, 1u}}, 1u};
  EXPECT_EQ(to_compact(cue),
            R"({"start":0.5,"end":1.0,"lines":["hi there"],"words":[{"text":"hi","start":0.5,"end":0.7,"speaker":1},)"
            R"({"text":"there","start":0.7,"end":1.0,"speaker":1}],"speaker":1})");
  // Four values are enough, as only the optional speaker is left out. An empty word list is valid
  // but must be present: the three-value array in the failure table is refused.
  auto arr = read_text<Cue>(R"([0.5, 1.0, ["one line"], []])");
  ASSERT_TRUE(arr.ok()) << arr.error().text();
  EXPECT_EQ(*arr, (Cue{0.5, 1.0, {"one line"}, {}, std::nullopt}));

  // The second cue has no lines, words or speaker, so empty lists also make the round trip. Both
  // layouts must read back to the same cues, whatever their white space.
  std::vector<Cue> cues = {cue, Cue{2.0, 3.0, {}, {}, std::nullopt}};
  for (const std::string& text : {to_compact(cues), to_pretty(cues)}) {
    auto back = read_text<std::vector<Cue>>(text);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, cues);
  }
}

TEST(RecordsJson, CueOptionsForms) {
  // The default-constructed options are the base of every expected value, because fields missing
  // from the text must keep their defaults.
  const CueOptions standard;
  struct Case {
    const char* text;
    CueOptions expected;
  };
  CueOptions one_line = standard;
  one_line.max_lines = 1;
  CueOptions short_array = standard;
  short_array.max_line_chars = 32;
  short_array.max_lines = 1;
  CueOptions lead_one = standard;
  lead_one.lead = 1.0;
  // Array values fill the fields in stored order, so [32,1] sets max_line_chars and max_lines and
  // nothing else. The unknown key colour is ignored, and the whole number 1 is accepted for lead.
  const Case cases[] = {
      {"{}", standard},
      {"[]", standard},
      {R"({"max_lines":1,"colour":"red"})", one_line},
      {"[32,1]", short_array},
      {R"({"lead":1})", lead_one},
  };
  for (const Case& c : cases) {
    auto r = read_text<CueOptions>(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().text();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
  // The two counts are written as whole numbers, while a time such as 7.0 keeps its fraction.
  EXPECT_EQ(to_compact(standard),
            R"({"max_line_chars":42,"max_lines":2,"min_duration":0.83,"max_duration":7.0,"pause":0.5,)"
            R"("lead":0.4,"tail":0.6,"word_shift":0.3,"gap":0.04})");
  auto back = read_text<CueOptions>(to_pretty(CAPTION_LENGTH_PRESETS[2].options));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, CAPTION_LENGTH_PRESETS[2].options);
}

TEST(RecordsJson, MediaItemForms) {
  // Only the path is required. Both short forms must give 0.0 for the two start times and no
  // source_out.
  for (const char* text : {R"({"path":"/m/a.mp4"})", R"(["/m/a.mp4"])"}) {
    auto r = read_text<MediaItem>(text);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, (MediaItem{"/m/a.mp4", 0.0, 0.0, std::nullopt}));
  }
  MediaItem m{"a.wav", 1.5, 2.0, std::nullopt};
  // A missing source_out is written as null, unlike the speaker of a word, whose key is left out.
  EXPECT_EQ(to_compact(m), R"({"path":"a.wav","timeline_start":1.5,"source_in":2.0,"source_out":null})");
  m.source_out = 100000.0;
  EXPECT_EQ(to_compact(m), R"({"path":"a.wav","timeline_start":1.5,"source_in":2.0,"source_out":100000.0})");
  auto back = read_text<MediaItem>(to_compact(m));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, m);
}

// The values include 0.1 + 0.2, which needs 17 digits (0.30000000000000004), the smallest positive
// double 5e-324 and the largest finite one.
TEST(RecordsJson, TimesRoundTripExactly) {
  // Shortest texts must still read back to the very same double.
  const double times[] = {0.1 + 0.2, 100000.0, 1e-5, 1e16, 1e-7, 123456.789, 5e-324,
                          1.7976931348623157e308, -0.0, 2.0 / 3.0};
  for (double t : times) {
    Word w{"t", t, t, std::nullopt};
    auto back = read_text<Word>(to_compact(w));
    ASSERT_TRUE(back.ok()) << to_compact(w);
    EXPECT_EQ(back->start, t) << to_compact(w);
    // Since -0.0 == 0.0 is true, the comparison above would not notice a lost minus sign; the sign
    // bit does.
    EXPECT_EQ(std::signbit(back->start), std::signbit(t));
  }
}

// ---- style ----------------------------------------------------------------------

TEST(StyleJson, ReadsObjectsArraysAndEnumForms) {
  // Each expected style starts from the default and changes only what its text sets, so a reader
  // that disturbs another field fails the comparison.
  Style karaoke = default_style();
  karaoke.highlight = HighlightMode::Karaoke;
  Style square = default_style();
  square.frame = CaptionFrame::Square;
  Style margin = default_style();
  margin.margin_pct = 10.0;
  Style three = default_style();
  three.frame = CaptionFrame::Vertical;
  three.position = CaptionPosition::Top;
  three.margin_pct = 3.0;
  struct Case {
    const char* text;
    Style expected;
  };
  // An enum value may be a plain string or an object with the variant as its single key and null
  // as its value. Unknown keys are skipped together with their nested contents, and a short array
  // sets only the leading fields.
  const Case cases[] = {
      {"{}", default_style()},
      {"[]", default_style()},
      {R"({"highlight":"karaoke"})", karaoke},
      {R"({"frame":{"square":null}})", square},
      {R"({"margin_pct":10})", margin},
      {R"({"margin_pct":10,"x":{"a":[1,{"b":null}]},"y":[[]]})", margin},
      {R"(["vertical","top",3])", three},
  };
  for (const Case& c : cases) {
    auto r = read_text<Style>(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().text();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
}

TEST(StyleJson, ReadFailures) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Variant names are case-sensitive, so Square is refused where square is read. For bold, font
  // and margin_pct null is an error, not a way to ask for the default. The long array has 15
  // values for 14 fields.
  const Case cases[] = {
      {R"({"frame":"Square"})", "unknown variant `Square`, expected one of `landscape`, `vertical`, `square`"},
      {R"({"frame":{"square":1}})", "invalid type: integer `1`, expected unit variant"},
      {R"({"frame":{"square":null,"top":null}})", "invalid value: map with 2 keys, expected enum CaptionFrame"},
      {R"({"bold":null})", "invalid type: null, expected a boolean"},
      {R"({"font":null})", "invalid type: null, expected a string"},
      {R"({"margin_pct":null})", "invalid type: null, expected f64"},
      {R"({"bold":true,"bold":false})", "duplicate field `bold`"},
      {"[\"landscape\",\"bottom\",8,5,\"f\",true,\"#fff\",\"word\",\"#fff\",\"#000\",8,false,\"#000\",0.6,1]",
       "invalid length 15, expected fewer elements in array"},
      {"true", "invalid type: boolean `true`, expected struct Style"},
  };
  for (const Case& c : cases) {
    auto r = read_text<Style>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

TEST(StyleJson, WritesBothLayoutsAndRoundTrips) {
  const Style s = default_style();
  EXPECT_EQ(to_compact(s),
            R"({"frame":"landscape","position":"bottom","margin_pct":8.0,"size_pct":5.0,"font":"Noto Sans Ethiopic",)"
            R"("bold":true,"text_color":"#FFFFFF","highlight":"word","highlight_color":"#FFD34D",)"
            R"("stroke_color":"#000000","stroke_pct":8.0,"box_enabled":false,"box_color":"#000000","box_opacity":0.6})");
  std::string pretty = to_pretty(s);
  // The 48 characters end exactly after "bottom", which is enough to show the two-space indent,
  // the space after each colon and one field per line.
  EXPECT_EQ(pretty.substr(0, 48), "{\n  \"frame\": \"landscape\",\n  \"position\": \"bottom\"");
  auto back = read_text<Style>(pretty);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, s);

  Style odd = s;
  odd.frame = CaptionFrame::Vertical;
  odd.highlight = HighlightMode::Off;
  // Quotes, a backslash and Ethiopic letters must survive the escaping on writing and its reversal
  // on reading.
  odd.font = "A \"quoted\" \\ ሰላም";
  // The reader takes any string as a colour. Whether it is valid matters only to parse_hex_color,
  // which turns bad text into white.
  odd.text_color = "not a colour";
  odd.box_opacity = 1e-5;
  auto odd_back = read_text<Style>(to_compact(odd));
  ASSERT_TRUE(odd_back.ok());
  EXPECT_EQ(*odd_back, odd);
}

TEST(StyleDebugText, DefaultAndEscapes) {
  // The debug text uses unquoted field names and capitalised variants, such as Landscape where the
  // JSON has landscape.
  EXPECT_EQ(debug_text(default_style()),
            "Style { frame: Landscape, position: Bottom, margin_pct: 8.0, size_pct: 5.0, font: \"Noto Sans "
            "Ethiopic\", bold: true, text_color: \"#FFFFFF\", highlight: Word, highlight_color: \"#FFD34D\", "
            "stroke_color: \"#000000\", stroke_pct: 8.0, box_enabled: false, box_color: \"#000000\", "
            "box_opacity: 0.6 }");
  Style s = default_style();
  // Whole values still show a fraction, so 50 becomes 50.0. Very large and very small ones switch
  // to an exponent, as 1e16 and 1.5e-5 do.
  s.margin_pct = 50;
  s.size_pct = 1e16;
  s.stroke_pct = 1.5e-5;
  // The debug text names the value NaN, so the style can still be printed although JSON has no
  // such number.
  s.box_opacity = std::numeric_limits<double>::quiet_NaN();
  // The length is given because the text contains a zero byte, at which a plain literal would end
  // after 11 bytes. The total of 19 counts the last letter as three bytes.
  s.font = std::string("a\"b\\c\td\re\nf\0g\x01h ሰ", 19);
  s.frame = CaptionFrame::Square;
  s.position = CaptionPosition::Center;
  s.highlight = HighlightMode::Karaoke;
  std::string text = debug_text(s);
  EXPECT_NE(text.find("frame: Square, position: Center, margin_pct: 50.0, size_pct: 1e16,"), std::string::npos)
      << text;
  EXPECT_NE(text.find("font: \"a\\\"b\\\\c\\td\\re\\nf\\0g\\u{1}h ሰ\""), std::string::npos) << text;
  EXPECT_NE(text.find("highlight: Karaoke"), std::string::npos);
  EXPECT_NE(text.find("stroke_pct: 1.5e-5"), std::string::npos);
  EXPECT_NE(text.find("box_opacity: NaN }"), std::string::npos);
}

TEST(ParseHexColor, Table) {
  struct Case {
    const char* text;
    std::uint32_t value;
  };
  // Red ends up in the lowest byte: #FFD34D has red FF, green D3 and blue 4D and gives 0x4DD3FF.
  // Outer white space and repeated # signs are dropped, and text that cannot be read gives white,
  // 0xFFFFFF. A sign or an inner space does not count as a digit. The text 00ሰ0 is six bytes long,
  // so checking the length alone would let it through.
  const Case cases[] = {
      {"#FF0000", 0x0000FF},
      {"#00ff00", 0x00FF00},
      {"#0000Ff", 0xFF0000},
      {"  #FFD34D\t", 0x4DD3FF},
      {"##123456", 0x563412},
      {"123456", 0x563412},
      {"\xC2\xA0#000000\xE3\x80\x80", 0x000000},  // Unicode white space around
      {"#FFF", 0xFFFFFF},
      {"#1234567", 0xFFFFFF},
      {"#12345G", 0xFFFFFF},
      {"#+F0000", 0xFFFFFF},
      {"#ሰ0000", 0xFFFFFF},  // a 3-byte character spans a pair boundary
      {"#00ሰ0", 0xFFFFFF},
      {"", 0xFFFFFF},
      {"# 12345", 0xFFFFFF},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_hex_color(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace orvek
