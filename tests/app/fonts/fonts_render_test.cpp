/*
 * Follows fonts from a family list to a caption render. Selection tests use made-up families to
 * check which main and fallback family, scale, frame size and files are chosen. File tests read
 * font bytes by family name, from a given list and from the process-wide one, which is built once
 * and then stays as it is. The last test joins the parts: it selects from the bundled fonts,
 * writes an ASS file and compares the families named there with those read back from the chosen
 * files. JSON output and lower-casing are checked on their own.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unicode/uloc.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>

#include "app/fonts/fonts.h"
#include "base/unicode_case.h"
#include "engine/writers.h"
#include "tests/app/fonts/fonts_support.h"
#include "tests/support/test_files.h"

namespace orvek {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using orvek::testing::bundled_resource_dir;
using orvek::testing::font_fixture;
using orvek::testing::read_bytes;
using orvek::testing::TempDir;

// The paths are invented and nothing lies behind them, so these families suit only code that
// passes paths on without opening them.
FontFamily family(std::string name, bool ethiopic, bool latin, double scale, bool with_bold = true) {
  FontFamily f;
  f.family = name;
  f.regular = "/f/" + name + "-R.ttf";
  if (with_bold) f.bold = fs::path("/f/" + name + "-B.ttf");
  f.ass_scale = scale;
  f.bundled = true;
  f.ethiopic = ethiopic;
  f.latin = latin;
  return f;
}

// The bundled list's shape.
const std::vector<FontFamily> kList = {family("Noto Sans Ethiopic", true, false, 1.362),
                                       family("Noto Serif Ethiopic", true, false, 1.3),
                                       family("Noto Sans", false, true, 1.25)};

Style style_with(std::string font, CaptionFrame frame = CaptionFrame::Landscape) {
  Style s = default_style();
  s.font = std::move(font);
  s.frame = frame;
  return s;
}

// Drops the folders but keeps the order, which the selection tests compare as well.
std::vector<std::string> names(const std::vector<fs::path>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.filename().string());
  return out;
}

TEST(SelectRenderFonts, Table) {
  struct Case {
    std::string name;
    std::vector<FontFamily> list;
    Style style;
    std::uint32_t width, height;
    bool latin;
    std::string main;
    std::optional<std::string> fallback;
    double scale;
    std::uint32_t out_width, out_height;
    std::vector<std::string> files;
  };
  // Wide covers both scripts and has no bold file, so selecting it should give a single file and
  // no fallback.
  const std::vector<FontFamily> both = {family("Wide", true, true, 1.1, false), kList[0], kList[2]};
  // The serif family comes first here, unlike in kList. That separates "the family named by the
  // style" from "the first of the list".
  const std::vector<FontFamily> ethiopic_only = {kList[1], kList[0]};
  const std::vector<std::string> sans_eth = {"Noto Sans Ethiopic-R.ttf", "Noto Sans Ethiopic-B.ttf"};
  const std::vector<std::string> sans_eth_then_sans = {"Noto Sans Ethiopic-R.ttf", "Noto Sans Ethiopic-B.ttf",
                                                       "Noto Sans-R.ttf", "Noto Sans-B.ttf"};
  // A size is kept only if both sides reach 16. Otherwise the frame's preset replaces both: 1920 x
  // 10 with a vertical frame becomes 1080 x 1920, not 1920 x 1920. At 1280 x 720 the vertical
  // frame has no effect. For the fonts, the language can overrule the style: English text with an
  // Ethiopic style font takes Noto Sans as main family and keeps the Ethiopic one as fallback.
  const std::vector<Case> cases = {
      {"width 0, vertical frame", kList, style_with("Noto Sans Ethiopic", CaptionFrame::Vertical), 0, 1080,
       false, "Noto Sans Ethiopic", "Noto Sans", 1.362, 1080, 1920, sans_eth_then_sans},
      {"height 10, vertical frame", kList, style_with("Noto Sans Ethiopic", CaptionFrame::Vertical), 1920, 10,
       false, "Noto Sans Ethiopic", "Noto Sans", 1.362, 1080, 1920, sans_eth_then_sans},
      {"square preset", kList, style_with("Noto Sans Ethiopic", CaptionFrame::Square), 15, 15, false,
       "Noto Sans Ethiopic", "Noto Sans", 1.362, 1080, 1080, sans_eth_then_sans},
      {"1280 x 720 kept", kList, style_with("Noto Sans Ethiopic", CaptionFrame::Vertical), 1280, 720, false,
       "Noto Sans Ethiopic", "Noto Sans", 1.362, 1280, 720, sans_eth_then_sans},
      {"16 x 16 kept", kList, style_with("Noto Sans Ethiopic"), 16, 16, false, "Noto Sans Ethiopic",
       "Noto Sans", 1.362, 16, 16, sans_eth_then_sans},
      {"Amharic with a Latin-only style font", kList, style_with("Noto Sans"), 1920, 1080, false,
       "Noto Sans Ethiopic", "Noto Sans", 1.362, 1920, 1080, sans_eth_then_sans},
      {"Amharic with the second Ethiopic family", kList, style_with("Noto Serif Ethiopic"), 1920, 1080, false,
       "Noto Serif Ethiopic", "Noto Sans", 1.3, 1920, 1080,
       {"Noto Serif Ethiopic-R.ttf", "Noto Serif Ethiopic-B.ttf", "Noto Sans-R.ttf", "Noto Sans-B.ttf"}},
      {"English with the default font", kList, default_style(), 1920, 1080, true, "Noto Sans",
       "Noto Sans Ethiopic", 1.25, 1920, 1080,
       {"Noto Sans-R.ttf", "Noto Sans-B.ttf", "Noto Sans Ethiopic-R.ttf", "Noto Sans Ethiopic-B.ttf"}},
      {"a main family with both scripts has no fallback", both, style_with("Wide"), 1920, 1080, true, "Wide",
       std::nullopt, 1.1, 1920, 1080, {"Wide-R.ttf"}},
      {"English over Ethiopic-only families: the named one, no fallback", ethiopic_only, default_style(), 1920,
       1080, true, "Noto Sans Ethiopic", std::nullopt, 1.362, 1920, 1080, sans_eth},
      {"unknown style font, English: first of the list when none covers Latin", ethiopic_only,
       style_with("Missing"), 1920, 1080, true, "Noto Serif Ethiopic", std::nullopt, 1.3, 1920, 1080,
       {"Noto Serif Ethiopic-R.ttf", "Noto Serif Ethiopic-B.ttf"}},
      {"empty list keeps the style", {}, style_with("Anything"), 0, 0, true, "Anything", std::nullopt, 1.362,
       1920, 1080, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RenderFonts r = select_render_fonts(c.list, c.style, c.width, c.height, c.latin);
    // Starting from the whole input style shows that selection replaces the font and leaves the
    // other settings as they were.
    Style expected_style = c.style;
    expected_style.font = c.main;
    EXPECT_EQ(r.style, expected_style);
    EXPECT_EQ(r.options.fallback_family, c.fallback);
    // The fallback serves the script that the main language does not use, hence the negation.
    EXPECT_EQ(r.options.fallback_latin, !c.latin);
    EXPECT_EQ(r.options.font_scale, c.scale);
    EXPECT_EQ(r.options.width, c.out_width);
    EXPECT_EQ(r.options.height, c.out_height);
    // The main family's files come first, regular before bold, then those of the fallback.
    EXPECT_THAT(names(r.files), ElementsAreArray(c.files));
  }
}

TEST(FontFile, Commands) {
  TempDir windir;
  fs::create_directories(windir / "Fonts");
  for (const char* name : {"plain.ttf", "bold-only.ttf", "ethiopic.ttf", "ethiopic-bold.ttf"}) {
    fs::copy_file(font_fixture(name), windir / "Fonts" / name);
  }
  const auto list = build_font_list(std::nullopt, windir.path(), std::nullopt);
  // Four files make three families, as ethiopic.ttf and ethiopic-bold.ttf share one name.
  ASSERT_EQ(list.size(), 3u);
  const std::string plain = read_bytes(font_fixture("plain.ttf"));
  const std::string bold_only = read_bytes(font_fixture("bold-only.ttf"));
  const std::string eth_bold = read_bytes(font_fixture("ethiopic-bold.ttf"));
  const std::string eth = read_bytes(font_fixture("ethiopic.ttf"));

  struct Case {
    std::string family;
    bool bold;
    std::string bytes;  // empty: the error below
    std::string error;
  };
  // The family must match to the letter: "plain" and "Plain " are not found although "Plain" is. A
  // regular face asked of "Bold Only" gives its bold file, which fills both slots.
  const std::vector<Case> cases = {
      {"Plain", true, plain, ""},  // no bold face: the regular file
      {"Plain", false, plain, ""},
      {"Bold Only", false, bold_only, ""},
      {"Noto Sans Ethiopic", true, eth_bold, ""},
      {"Noto Sans Ethiopic", false, eth, ""},
      {"plain", false, "", "font not found"},
      {"Plain ", false, "", "font not found"},
      {"", false, "", "font not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family + (c.bold ? " bold" : ""));
    const auto got = read_family_font_file(list, c.family, c.bold);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, c.bytes);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.error);
    }
  }
  EXPECT_EQ(read_family_font_file({}, "Plain", false).error(), "font not found");

  // A file gone after the list was built: the system's read error; the list stays.
  fs::remove(windir / "Fonts" / "plain.ttf");
  const auto gone = read_family_font_file(list, "Plain", false);
  ASSERT_FALSE(gone.ok());
  // The list still names the file, so the lookup succeeds and it is the read that fails. The text
  // is the system's message for error 2.
  EXPECT_EQ(gone.error(), "No such file or directory (os error 2)");
}

// The process's list: built once from the environment; concurrent first
// users all get the one list.
TEST(FontList, ProcessWide) {
  // The list outlives this case in its process (a run of the whole program
  // goes on to export with it), so its folder lives until the exit.
  static TempDir windir;
  // The font folder and both variables must be ready before the first call of font_list, since
  // what that call finds is kept for the rest of the process.
  fs::create_directories(windir / "Fonts");
  fs::copy_file(font_fixture("plain.ttf"), windir / "Fonts" / "plain.ttf");
  ::setenv("WINDIR", windir.path().c_str(), 1);
  ::unsetenv("LOCALAPPDATA");
  // All eight slots exist before the threads start. Each thread writes its own slot through a
  // reference, which growing the vector would invalidate.
  std::vector<const std::vector<FontFamily>*> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &font_list(); });
  // The joins come before the reads below, so each slot is written by the time it is compared.
  for (auto& t : threads) t.join();
  // Compares addresses, not contents: two equal lists built separately would fail here.
  for (const auto* list : seen) EXPECT_EQ(list, seen[0]);
  ASSERT_EQ(font_list().size(), 1u);
  EXPECT_EQ(font_list()[0].family, "Plain");
  EXPECT_EQ(font_list()[0].regular, windir / "Fonts" / "plain.ttf");
  EXPECT_EQ(list_fonts(), font_list_json(font_list()));
  // Plain has no bold face, so asking for bold gives the regular file, as with an explicit list.
  EXPECT_EQ(*font_file("Plain", true), read_bytes(font_fixture("plain.ttf")));
  EXPECT_EQ(font_file("Noto Sans Ethiopic", false).error(), "font not found");
  // Later changes of the folder are not seen.
  fs::copy_file(font_fixture("beta.ttf"), windir / "Fonts" / "beta.ttf");
  // In a rebuilt list Beta would sort ahead of Plain. Getting Plain shows that selection still
  // works from the first list.
  EXPECT_EQ(select_render_fonts(default_style(), 0, 0, false).style.font, "Plain");
  EXPECT_EQ(font_list().size(), 1u);
  ::unsetenv("WINDIR");
}

TEST(ListFonts, Json) {
  // Has no bold face and a quote in its name, which must come out as null and as an escaped quote,
  // in the paths too.
  FontFamily bold_missing = family("Ab\"c", true, false, 1.5, false);
  FontFamily with_bold = family("Noto Sans", false, true, 1.0);
  with_bold.bundled = false;
  // A path with a byte that is not UTF-8 still has to give valid JSON, so the byte is written as
  // U+FFFD.
  with_bold.regular = "/f/bad\xFF.ttf";
  EXPECT_EQ(font_list_json({}), "[]");
  EXPECT_EQ(font_list_json({bold_missing, with_bold}),
            "[{\"family\":\"Ab\\\"c\",\"regular\":\"/f/Ab\\\"c-R.ttf\",\"bold\":null,\"ass_scale\":1.5,"
            "\"bundled\":true,\"ethiopic\":true,\"latin\":false},"
            "{\"family\":\"Noto Sans\",\"regular\":\"/f/bad\xEF\xBF\xBD.ttf\",\"bold\":\"/f/Noto Sans-B.ttf\","
            "\"ass_scale\":1.0,\"bundled\":false,\"ethiopic\":false,\"latin\":true}]");
}

TEST(UnicodeLower, RootLocaleFullMapping) {
  // A Turkish default locale must not change the mapping ("I" stays "i").
  UErrorCode status = U_ZERO_ERROR;
  // Turkish rules lower "I" to a dotless i, so a mapping that follows the default locale would
  // fail the "I" case below. The status has to start at zero error, as ICU calls do nothing when
  // handed a failure.
  uloc_setDefault("tr_TR", &status);
  ASSERT_TRUE(U_SUCCESS(status));
  struct Case {
    std::string in, out;
  };
  // The result can be longer than the input, as from 2 to 3 bytes, so a buffer of the input's size
  // is not enough. Sigma depends on its place: the same letter maps differently at the start and
  // at the end of a word.
  const std::vector<Case> cases = {
      {"ABC", "abc"},
      {"I", "i"},
      {"\xC4\xB0", "i\xCC\x87"},                       // İ: full mapping, two scalars
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},  // ΣΑΣ: final sigma
      {"\xE1\x88\x80", "\xE1\x88\x80"},                // Ethiopic has no case
      {"\xC8\xBA", "\xE2\xB1\xA5"},                    // Ⱥ grows from 2 to 3 bytes
      {"A\xFF", "a\xEF\xBF\xBD"},                      // invalid UTF-8 as U+FFFD
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.in), c.out) << c.in;
  // The default locale belongs to the whole process, so later tests in it must not be left with
  // the Turkish one.
  uloc_setDefault("en_US", &status);
}

// The ASS file names exactly the families that the chosen files carry, so the
// renderer of the video export finds every font it is told to use.
TEST(SelectRenderFonts, AssNamesTheListedFiles) {
  const auto list = build_font_list(bundled_resource_dir(), std::nullopt, std::nullopt);
  ASSERT_EQ(list.size(), 3u);
  for (const bool latin : {false, true}) {
    SCOPED_TRACE(latin ? "English" : "Amharic");
    const RenderFonts fonts = select_render_fonts(list, default_style(), 1920, 1080, latin);
    // Each bundled family covers one script, so both languages need a second family.
    ASSERT_TRUE(fonts.options.fallback_family.has_value());
    Cue cue;
    cue.start = 1;
    cue.end = 3;
    if (latin) {
      // Each cue puts a word of the other script between or beside its own, so that both families
      // are needed within one line.
      cue.lines = {"Hello \xE1\x88\xB0\xE1\x88\x8B\xE1\x88\x9D friend"};
      cue.words = {{"Hello", 1, 1.5, {}}, {"\xE1\x88\xB0\xE1\x88\x8B\xE1\x88\x9D", 1.5, 2, {}}, {"friend", 2, 3, {}}};
    } else {
      cue.lines = {"\xE1\x88\xB0\xE1\x88\x8B\xE1\x88\x9D Zoom \xE1\x8A\xA5\xE1\x8A\x95\xE1\x8B\xB0"};
      cue.words = {{"\xE1\x88\xB0\xE1\x88\x8B\xE1\x88\x9D", 1, 1.5, {}}, {"Zoom", 1.5, 2, {}},
                   {"\xE1\x8A\xA5\xE1\x8A\x95\xE1\x8B\xB0", 2, 3, {}}};
    }
    const std::string ass = write_ass({cue}, fonts.style, fonts.options);

    std::set<std::string> named;
    std::smatch m;
    const std::regex style_line("Style: Orvek,([^,]*),");
    // In an ASS style line the font name follows the style name, so the capture runs up to the
    // next comma.
    ASSERT_TRUE(std::regex_search(ass, m, style_line)) << ass;
    named.insert(m[1]);
    // After C++ unescaping the pattern matches a backslash and "fn", then takes all up to the next
    // backslash or closing brace: "\\fnNoto Sans}" gives "Noto Sans". Spaces stay part of the
    // name.
    const std::regex switch_tag("\\\\fn([^\\\\}]*)");
    for (auto it = std::sregex_iterator(ass.begin(), ass.end(), switch_tag); it != std::sregex_iterator(); ++it) {
      named.insert((*it)[1]);
    }
    std::set<std::string> carried;
    for (const auto& file : fonts.files) {
      // Takes the family from the font file itself, not from the list, since a renderer looks for
      // the name that the file carries.
      const auto face = read_font_face(file, true);
      ASSERT_TRUE(face.has_value()) << file;
      // Regular and bold files share a family name, and the set reduces them to one entry.
      carried.insert(face->family);
    }
    // Equality works both ways: it fails on a name without a file and on a file that the text
    // never uses.
    EXPECT_EQ(named, carried) << ass;
    // Two equal sets could both lack a family. Naming the two expected ones rules that out.
    EXPECT_EQ(named, (std::set<std::string>{"Noto Sans", "Noto Sans Ethiopic"}));
  }
}

}  // namespace
}  // namespace orvek
