/*
 * Checks UTF-8 decoding, encoding and the text helpers against fixed tables, the whole range of
 * scalar values and a plainly written second implementation. The decode table puts the same bytes
 * through four functions, so decoding, validation, counting and lossy conversion have to agree.
 * The random comparison builds its expected text with lossy_utf8, next_scalar and is_white_space,
 * so a failure in the tests of those should be looked at first.
 */
#include "base/utf8.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvek {
namespace {

std::vector<char32_t> decode_all(std::string_view s) {
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t before = i;
    out.push_back(next_scalar(s, i));
    // A decoder that stays in place would loop forever and grow the vector. ADD_FAILURE only
    // records the failure, so the break is what ends the loop.
    if (i <= before) {
      ADD_FAILURE() << "next_scalar did not advance at " << before;
      break;
    }
  }
  return out;
}

constexpr char32_t R = kReplacementChar;

struct DecodeCase {
  const char* name;
  // Held as std::string so that a zero byte can be part of the input; that row gives its length,
  // 3, because construction from a plain literal stops at the zero.
  std::string bytes;
  std::vector<char32_t> scalars;
  // Can't be derived from the scalars: EF BF BD and a lone 80 both decode to {R}, but only the
  // first is valid.
  bool valid;
};

// One R stands for the longest run that could still begin a character. E1 80 is such a run and
// gives one R; in E0 80 AF the 80 can't follow E0, so each byte gives its own. In the mixed row F1
// 80 80, E1 80 and C2 give one R each before 'b'.
std::vector<DecodeCase> decode_cases() {
  return {
      {"empty", "", {}, true},
      {"ascii", "ab", {'a', 'b'}, true},
      {"ethiopic", "\xE1\x88\xB0\xE1\x88\x8B\xE1\x88\x9D", {0x1230, 0x120B, 0x121D}, true},
      {"two byte", "\xC3\xA9", {0xE9}, true},
      {"four byte", "\xF0\x9F\x98\x80", {0x1F600}, true},
      {"last scalar", "\xF4\x8F\xBF\xBF", {0x10FFFF}, true},
      {"real U+FFFD", "\xEF\xBF\xBD", {R}, true},
      {"nul byte", std::string("a\0b", 3), {'a', 0, 'b'}, true},
      {"lone continuation", "\x80", {R}, false},
      {"overlong slash C0", "\xC0\xAF", {R, R}, false},
      {"overlong E0", "\xE0\x80\xAF", {R, R, R}, false},
      {"overlong F0", "\xF0\x8F\xBF\xBF", {R, R, R, R}, false},
      {"surrogate", "\xED\xA0\x80", {R, R, R}, false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", {R, R, R, R}, false},
      {"F5 lead", "\xF5\x80", {R, R}, false},
      {"FF byte", "a\xFF", {'a', R}, false},
      {"truncated 3-byte at end", "\xE1\x80", {R}, false},
      {"truncated 3-byte before ascii", "\xE1\x80" "A", {R, 'A'}, false},
      {"truncated 4-byte", "\xF0\x9F\x98x", {R, 'x'}, false},
      {"truncated then valid", "\xE1\x88\xE1\x88\xB0", {R, 0x1230}, false},
      // The standard's own example of maximal subparts.
      {"mixed",
       "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       {'a', R, R, R, 'b', R, 'c', R, R, 'd'},
       false},
  };
}

TEST(Utf8, DecodesWithMaximalSubparts) {
  for (const auto& c : decode_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_all(c.bytes), c.scalars);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    // Replacements count as well: E0 80 AF counts as 3.
    EXPECT_EQ(scalar_count(c.bytes), c.scalars.size());
    std::string expected;
    for (char32_t s : c.scalars) append_utf8(expected, s);
    EXPECT_EQ(lossy_utf8(c.bytes), expected);
  }
}

TEST(Utf8, NextScalarAtEndDoesNotAdvance) {
  std::size_t i = 2;
  // The return value alone can't tell the end from a bad byte, so callers have to compare the
  // index with the size, as decode_all does.
  EXPECT_EQ(next_scalar("ab", i), kReplacementChar);
  EXPECT_EQ(i, 2u);
}

TEST(Utf8, EveryScalarRoundTrips) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates are not scalars; append_utf8 writes U+FFFD for them, so they could not come back
    // as themselves.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string s;
    append_utf8(s, c);
    std::size_t i = 0;
    ASSERT_EQ(next_scalar(s, i), c);
    // Shows that the encoder wrote exactly one character, with no bytes left over.
    ASSERT_EQ(i, s.size());
    ASSERT_TRUE(is_valid_utf8(s));
  }
}

TEST(Utf8, AppendReplacesNonScalars) {
  // Both ends of the surrogate range, the first value past U+10FFFF and the largest value the type
  // holds.
  for (char32_t c : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}, char32_t{0xFFFFFFFF}}) {
    std::string s;
    append_utf8(s, c);
    EXPECT_EQ(s, "\xEF\xBF\xBD");
  }
}

TEST(Utf8, WhiteSpaceIsTheUnicodeProperty) {
  const char32_t white[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680,
                            0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : white) EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
  // Neighbours, and characters often mistaken for white space (zero-width
  // space, BOM, Mongolian vowel separator).
  const char32_t other[] = {0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x9F, 0xA1, 0x167F, 0x1681,
                            0x180E, 0x1FFF, 0x200B, 0x2027, 0x202A, 0x2030, 0x205E, 0x2060,
                            0x2FFF, 0x3001, 0xFEFF, kReplacementChar};
  for (char32_t c : other) EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
}

TEST(Utf8, TrimAndBlank) {
  const struct {
    std::string in;
    std::string trimmed;
  } cases[] = {
      {"", ""},
      {" ", ""},
      {"\t\n x y \r", "x y"},
      {"\xC2\xA0\xE1\x88\xB0\xE1\x88\x8B\xE1\x88\x9D\xE3\x80\x80", "\xE1\x88\xB0\xE1\x88\x8B\xE1\x88\x9D"},
      {"\xE2\x80\xA8\xE2\x80\x83word\xE2\x80\xAF", "word"},
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero-width space stays
      {" \xFF ", "\xFF"},                                           // invalid bytes are text
      {" \xE3\x80", "\xE3\x80"},                                    // truncated space is not space
  };
  for (const auto& c : cases) {
    // Only the ends are trimmed and the bytes kept are unchanged: "x y" keeps its inner space, and
    // FF is not turned into U+FFFD as lossy_utf8 would do.
    EXPECT_EQ(trim_white_space(c.in), c.trimmed) << c.in;
    EXPECT_EQ(is_blank(c.in), c.trimmed.empty()) << c.in;
  }
}

TEST(Utf8, LossyKeepsValidInput) {
  const std::string text = "caf\xC3\xA9 \xE1\x88\xB0";
  EXPECT_EQ(lossy_utf8(text), text);
  EXPECT_EQ(lossy_utf8("a\xC3"), "a\xEF\xBF\xBD");
}

TEST(AsciiCase, OnlyAsciiLettersChange) {
  EXPECT_EQ(ascii_lower("HTTPS://Example.COM/Path"), "https://example.com/path");
  // The marks @ [ ` { lie directly beside the letter ranges. É is C3 89 and é is C3 A9, so setting
  // bit 0x20 on every byte would wrongly turn one into the other.
  EXPECT_EQ(ascii_lower("@[`{ \xC3\x89\xC3\xA9 Z"), "@[`{ \xC3\x89\xC3\xA9 z");  // É stays
  EXPECT_EQ(ascii_lower('Q'), 'q');
  EXPECT_TRUE(ascii_iequal("Content-TYPE", "content-type"));
  EXPECT_FALSE(ascii_iequal("content-type", "content-typ"));
  EXPECT_FALSE(ascii_iequal("\xC3\x89", "\xC3\xA9"));
  EXPECT_FALSE(ascii_iequal("[", "{"));  // 0x5B and 0x7B are not a letter pair
}

TEST(ByteOrderMark, OnlyTheWholeMarkAtTheStart) {
  struct Case {
    const char* text;
    bool bom;
  };
  for (const Case c : {Case{"\xEF\xBB\xBF{}", true}, Case{"\xEF\xBB\xBF", true}, Case{"\xEF\xBB", false},
                       Case{" \xEF\xBB\xBF", false}, Case{"{}", false}, Case{"", false}}) {
    EXPECT_EQ(starts_with_bom(c.text), c.bom) << c.text;
  }
}

// collapse_and_cut written plainly: split at white space, join with single
// spaces, keep the first `max_chars` characters; invalid UTF-8 as U+FFFD.
std::string reference_text(std::string_view raw, std::size_t max_chars) {
  // Converting first means the loops below see only valid UTF-8, and a cut can't split a
  // character.
  const std::string text = lossy_utf8(raw);
  // Starts with one empty piece so that back() is valid from the first character on.
  std::vector<std::string> pieces(1);
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t c = next_scalar(text, i);
    if (is_white_space(c)) {
      // A new piece opens only after a non-empty one, so runs of white space and leading white
      // space add nothing. Trailing white space leaves one empty piece, which the join skips.
      if (!pieces.back().empty()) pieces.emplace_back();
    } else {
      pieces.back().append(text, start, i - start);
    }
  }
  std::string joined;
  for (const std::string& p : pieces) {
    if (p.empty()) continue;
    if (!joined.empty()) joined.push_back(' ');
    joined += p;
  }
  std::string out;
  std::size_t chars = 0;
  i = 0;
  // Joining spaces count towards the limit: " a  b" joins to "a b", and a limit of 2 gives "a "
  // with its space kept.
  while (i < joined.size() && chars < max_chars) {
    const std::size_t start = i;
    (void)next_scalar(joined, i);
    out.append(joined, start, i - start);
    ++chars;
  }
  return out;
}

// Named for its first user, the analytics filter, which cuts every text at 300.
TEST(AnalyticsCapture, TextsAgainstAPlainReference) {
  // Pieces that stress the decoder: ASCII, 2-, 3- and 4-byte characters, every
  // kind of white space, invalid and truncated sequences, overlong forms and
  // surrogates.
  const std::vector<std::string> pieces = {
      "a", "Z", "plain-ascii-words", "0123456789", " ", "\t", "\n", "\r", "\v", "\f", "\u0085", "\u00a0", "\u1680", "\u2000", "\u200a",
      "\u2028", "\u2029", "\u202f", "\u205f", "\u3000", "\u200b", "é", "ሀ", "ሰላም", "😀", "\uFFFD",
      "\xff", "\x80", "\xc2", "\xe1\x88", "\xe0\x80\x80", "\xed\xa0\x80", "\xf0\x9f", "\xc0\xaf",
      "\xf4\x90\x80\x80"};
  // The analytics filter's 300, and limits about the 8-byte fast path.
  for (const std::size_t max_chars : {std::size_t{300}, std::size_t{1}, std::size_t{8}, std::size_t{9}}) {
    SCOPED_TRACE(max_chars);
    // Seeded anew for each limit, so a reported round can be reproduced. The modulo draws avoid
    // the standard distributions, whose results differ between libraries.
    std::mt19937 gen(19);
    const int rounds = max_chars == 300 ? 3000 : 500;
    for (int round = 0; round < rounds; ++round) {
      std::string text;
      const int count = static_cast<int>(gen() % 420);
      // Neighbouring pieces can merge: E1 88 followed by 80 forms one valid character.
      for (int k = 0; k < count; ++k) text += pieces[gen() % pieces.size()];
      ASSERT_EQ(collapse_and_cut(text, max_chars), reference_text(text, max_chars)) << "round " << round;
    }
  }
  // The space before the 301st character is the 300th.
  std::string near_limit(299, 'x');
  // Collapses to 299 x, one space and y, 301 characters; the cut drops the y and keeps the space
  // at the end.
  near_limit += "  y";
  EXPECT_EQ(collapse_and_cut(near_limit, 300), near_limit.substr(0, 300));
}

}  // namespace
}  // namespace orvek
