// The caption format table: names, extensions and content types, the
// formats the local service serves, and each entry's writer against the
// writer it stands for.

#include "engine/writers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvek {
namespace {

// Compares the caption format table with a hand-written copy of its entries, then with the writers
// themselves. Lookups go through find_caption_format(), which returns a pointer to the entry or
// null for an unknown name. The last test calls each writer directly with the parts of
// CaptionWriteOptions it takes and demands the same text from the table entry's write function.
struct Expected {
  std::string_view name;
  std::string_view extension;
  std::string_view content_type;
  bool served;
};

// The service's content types are part of its answers and must not change.
constexpr Expected kExpected[] = {
    {"srt", "srt", "application/x-subrip; charset=utf-8", true},
    {"vtt", "vtt", "text/vtt; charset=utf-8", true},
    {"json", "json", "application/json", true},
    {"txt", "txt", "text/plain; charset=utf-8", false},
    {"ass", "ass", "text/x-ass; charset=utf-8", false},
};

TEST(CaptionFormats, EveryNameResolvesToItsEntry) {
  // Catches an entry that is added to the table but not listed here; the loop alone would only
  // notice missing or changed ones.
  ASSERT_EQ(caption_formats().size(), std::size(kExpected));
  for (const Expected& e : kExpected) {
    SCOPED_TRACE(std::string(e.name));
    const CaptionFormat* f = find_caption_format(e.name);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->name, e.name);
    EXPECT_EQ(f->extension, e.extension);
    EXPECT_EQ(f->content_type, e.content_type);
    EXPECT_EQ(f->served, e.served);
    EXPECT_NE(f->write, nullptr);
  }
}

TEST(CaptionFormats, ServedInTheOrderTheFolderQueueWritesThem) {
  std::vector<std::string_view> served;
  for (const CaptionFormat& f : caption_formats()) {
    if (f.served) served.push_back(f.name);
  }
  // ElementsAre compares position by position, so two served entries that swap places fail here.
  EXPECT_THAT(served, ::testing::ElementsAre("srt", "vtt", "json"));
}

TEST(CaptionFormats, NamesMatchExactly) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the full length of a literal: "srt\0" arrives as four characters, where a
  // plain char pointer would end at the NUL and match "srt".
  for (std::string_view name : {""sv, "SRT"sv, "Vtt"sv, " srt"sv, "srt "sv, "srt\0"sv, ".srt"sv, "transcript"sv,
                                "ssa"sv, "webvtt"sv, "JSON"sv}) {
    EXPECT_EQ(find_caption_format(name), nullptr) << name;
  }
}

TEST(CaptionFormats, EachWritesWhatItsWriterWrites) {
  // Between them the cues have speakers 0, 1 and none, two scripts, cues without words, and a text
  // line shaped like an SRT timing line.
  const std::vector<Cue> cues = {
      Cue{1.0, 2.5, {"hello world", "ሰላም"},
          {Word{"hello", 1.0, 1.4, 0}, Word{"world", 1.5, 2.0, 0}, Word{"ሰላም", 2.0, 2.4, 0}}, 0},
      Cue{6.0, 7.0, {"00:00:01,000 --> 00:00:02,000"}, {}, 1},
      Cue{7.5, 8.0, {"none"}, {}, {}},
  };
  CaptionWriteOptions options;
  options.style.highlight = HighlightMode::Karaoke;
  options.style.font = "Noto Sans";
  options.ass.fallback_family = "Noto Sans Ethiopic";
  options.ass.fallback_latin = false;
  options.ass.font_scale = 1.362;
  options.ass.width = 1280;
  options.ass.height = 720;
  options.speaker_name = [](std::uint32_t n) { return n == 0 ? std::string("Host") : "Guest " + std::to_string(n); };

  const std::pair<std::string_view, std::string> direct[] = {
      {"srt", write_srt(cues)},
      {"vtt", write_vtt(cues, true)},
      {"json", write_json(cues)},
      {"txt", write_transcript(cues, options.speaker_name)},
      {"ass", write_ass(cues, options.style, options.ass)},
  };
  for (const auto& [name, text] : direct) {
    SCOPED_TRACE(std::string(name));
    const CaptionFormat* f = find_caption_format(name);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->write(cues, options), text);
  }
  // The options each format reads do reach it.
  EXPECT_THAT(find_caption_format("txt")->write(cues, options), ::testing::HasSubstr("Host \xC2\xB7 00:00:01"));
  EXPECT_THAT(find_caption_format("ass")->write(cues, options), ::testing::HasSubstr("PlayResX: 1280\n"));
  // "world" starts at 1.5 s, hence the inline time. Default options are enough to get it, so word
  // timing needs no switch from the caller.
  EXPECT_THAT(find_caption_format("vtt")->write(cues, {}), ::testing::HasSubstr("<00:00:01.500>world"));
}

}  // namespace
}  // namespace orvek
