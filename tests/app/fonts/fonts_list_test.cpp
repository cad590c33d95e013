/*
 * Builds font lists from real files in temporary folders and compares them, as one line of text
 * per family, with the expected families in their expected order. The list tests copy, link, pad
 * or patch fixtures into up to three folders and hand the folder paths to build_font_list. Further
 * tests go below the list: they feed the name table reader both real and hand-built tables, and
 * check the extension test, the name order and the merging of faces one at a time. The sfnt
 * helpers parse just enough of a font to find its name table and change one record in it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/fonts/fonts.h"
#include "tests/app/fonts/fonts_support.h"
#include "tests/support/test_files.h"

namespace orvek {
namespace fonts_list_test_cases {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using orvek::testing::bundled_resource_dir;
using orvek::testing::font_fixture;
using orvek::testing::read_bytes;
using orvek::testing::TempDir;
using orvek::testing::write_bytes;

// Shortest text that reads back as the same double, whatever the locale: 1.362 gives "1.362" and
// 1.5 gives "1.5". No terminating zero is written, so the string is built from the end pointer.
std::string number(double d) {
  char buf[32];
  auto end = std::to_chars(buf, buf + sizeof buf, d).ptr;
  return std::string(buf, end);
}

// "family | regular | bold | scale | own/system | coverage", files by name.
std::string describe(const FontFamily& f) {
  // "E", "L", "EL" or nothing. The row then ends after its last separator.
  std::string coverage = std::string(f.ethiopic ? "E" : "") + (f.latin ? "L" : "");
  return f.family + " | " + f.regular.filename().string() + " | " +
         (f.bold ? f.bold->filename().string() : "-") + " | " + number(f.ass_scale) + " | " +
         (f.bundled ? "own" : "system") + " | " + coverage;
}

// Keeps the list's order, so comparing the rows also checks how the families are sorted.
std::vector<std::string> describe(const std::vector<FontFamily>& list) {
  std::vector<std::string> out;
  for (const auto& f : list) out.push_back(describe(f));
  return out;
}

// Offset and length of an sfnt table, from the table directory.
std::pair<std::size_t, std::size_t> table_span(const std::string& font, std::string_view tag) {
  // Big-endian reads. The casts to unsigned char matter where char is signed: a byte of 0x80 or
  // more would otherwise extend its sign into the upper bits.
  auto be16 = [&](std::size_t at) {
    return (static_cast<unsigned char>(font[at]) << 8) | static_cast<unsigned char>(font[at + 1]);
  };
  auto be32 = [&](std::size_t at) { return (std::size_t(be16(at)) << 16) | std::size_t(be16(at + 2)); };
  // The number of tables stands at byte 4 of the sfnt header, after the 4-byte version.
  const int count = be16(4);
  for (int i = 0; i < count; ++i) {
    // The header takes 12 bytes and each record 16: tag, checksum, offset, length, of 4 bytes
    // each. Record 2 thus starts at 12 + 32 = 44, with its offset at 52 and its length at 56.
    const std::size_t record = 12 + 16 * static_cast<std::size_t>(i);
    if (font.compare(record, 4, tag) == 0) return {be32(record + 8), be32(record + 12)};
  }
  // A missing table fails the test but does not stop it. The caller goes on with an empty span at
  // 0.
  ADD_FAILURE() << "no table " << tag;
  return {0, 0};
}

// A copy of the fixture whose first name record says platform 7.
std::string with_platform7_first_record(const std::string& font) {
  std::string out = font;
  const auto [at, length] = table_span(out, "name");
  // 18 bytes are the 6-byte header of the name table and one 12-byte record, the least that holds
  // the platform field written below.
  EXPECT_GE(length, 18u);
  // The first record follows the 6-byte header and begins with its platform, high byte first. Only
  // these two bytes change, so a span measured in the original font also fits the patched copy.
  out[at + 6] = 0;
  out[at + 7] = 7;
  return out;
}

enum class Make { Copy, Link, Pad, Platform7 };
// One file to place in a font folder. The name in the folder is separate from the fixture's,
// because the tests depend on file order and extensions.
struct Entry {
  std::string fixture;
  std::string name;  // in the folder
  Make make = Make::Copy;
  std::uint64_t size = 0;  // for Pad
};

// Creates the folder only when there is a file for it, so a case with an empty entry list also
// tests a folder that does not exist. Names must differ within one folder, as copy_file throws
// when the target is already there.
void put(const fs::path& folder, const Entry& e) {
  fs::create_directories(folder);
  const fs::path target = folder / e.name;
  switch (e.make) {
    case Make::Copy:
      fs::copy_file(font_fixture(e.fixture), target);
      break;
    case Make::Link:
      fs::create_symlink(font_fixture(e.fixture), target);
      break;
    case Make::Pad:  // sparse zeros after the font; FreeType still parses it
      fs::copy_file(font_fixture(e.fixture), target);
      fs::resize_file(target, e.size);
      break;
    case Make::Platform7:
      write_bytes(target, with_platform7_first_record(read_bytes(font_fixture(e.fixture))));
      break;
  }
}

TEST(BuildFontList, BundledFolder) {
  // Without the two system locations only the resource folder can contribute families.
  const auto list = build_font_list(bundled_resource_dir(), std::nullopt, std::nullopt);
  EXPECT_THAT(describe(list),
              ElementsAre("Noto Sans Ethiopic | NotoSansEthiopic-Regular.ttf | NotoSansEthiopic-Bold.ttf | "
                          "1.362 | own | E",
                          "Noto Serif Ethiopic | NotoSerifEthiopic-Regular.ttf | NotoSerifEthiopic-Bold.ttf | "
                          "1.362 | own | E",
                          "Noto Sans | NotoSans-Regular.ttf | NotoSans-Bold.ttf | 1.362 | own | L"));
  // Full paths into the folder itself, and real files, not links.
  for (const auto& f : list) {
    EXPECT_EQ(f.regular.parent_path(), bundled_resource_dir() / "fonts");
    EXPECT_FALSE(fs::is_symlink(f.regular)) << f.regular;
  }
  // The notice lies in the same folder as the fonts, yet the list above has no row for it: files
  // other than fonts are passed over.
  EXPECT_TRUE(fs::is_regular_file(bundled_resource_dir() / "fonts" / "fonts-noto-core.copyright"));
}

TEST(BuildFontList, EdgeCases) {
  struct Case {
    std::string name;
    std::vector<Entry> own, windir, local;
    std::vector<std::string> expected;
    // When false, the files are still written to the local folder but its path is not passed, so
    // their absence from the list comes from the unset location.
    bool set_local = true;
  };
  // An empty expected list means that no face may get through. In "first face per slot wins",
  // a.ttf takes the regular slot and b.ttf the bold one, so c.ttf and then d.ttf from the second
  // system folder come too late. A family with only a bold face shows that file in both slots. The
  // size limit is 40 * 1024 * 1024 = 41943040 bytes, and a file of exactly that size is still
  // read.
  const std::vector<Case> cases = {
      {"Latin-only font is an own font", {{"latin.ttf", "latin.ttf"}}, {}, {},
       {"Noto Sans | latin.ttf | - | 1.362 | own | L"}},
      {"Latin-only font is no system font", {}, {{"latin.ttf", "latin.ttf"}}, {{"latin.ttf", "latin.ttf"}}, {}},
      {"own Ethiopic families before the others",
       {{"latin.ttf", "a-latin.ttf"}, {"beta.ttf", "b-beta.ttf"}, {"ethiopic.ttf", "c-eth.ttf"}},
       {},
       {},
       {"Beta | b-beta.ttf | - | 1.362 | own | E", "Noto Sans Ethiopic | c-eth.ttf | - | 1.362 | own | E",
        "Noto Sans | a-latin.ttf | - | 1.362 | own | L"}},
      {"bold-only family", {}, {{"bold-only.ttf", "bold-only.ttf"}}, {},
       {"Bold Only | bold-only.ttf | bold-only.ttf | 1.362 | system | E"}},
      {"first face per slot wins; regular and bold join",
       {},
       {{"ethiopic.ttf", "a.ttf"}, {"ethiopic-bold.ttf", "b.ttf"}, {"ethiopic.ttf", "c.ttf"}},
       {{"ethiopic-bold.ttf", "d.ttf"}},
       {"Noto Sans Ethiopic | a.ttf | b.ttf | 1.362 | system | E"}},
      {"system family named like an own one is dropped",
       {{"ethiopic.ttf", "own.ttf"}},
       {{"ethiopic-bold.ttf", "bold.ttf"}, {"ethiopic.ttf", "regular.ttf"}, {"beta.ttf", "beta.ttf"}},
       {},
       {"Noto Sans Ethiopic | own.ttf | - | 1.362 | own | E", "Beta | beta.ttf | - | 1.362 | system | E"}},
      {"system order by lower case; a prefix first",
       {},
       {{"gamma.ttf", "1.ttf"}, {"noto-sans-eth.ttf", "2.ttf"}, {"beta.ttf", "3.ttf"}},
       {{"noto.ttf", "4.ttf"}, {"alpha.ttf", "5.ttf"}},
       {"alpha Ethiopic | 5.ttf | - | 1.362 | system | E", "Beta | 3.ttf | - | 1.362 | system | E",
        "gamma | 1.ttf | - | 1.362 | system | E", "Noto | 4.ttf | - | 1.362 | system | E",
        "Noto Sans | 2.ttf | - | 1.362 | system | E"}},
      {"extensions",
       {},
       {{"ext-upper.ttf", "Font.TTF"}, {"ext-dot.ttf", ".ttf"}, {"ext-bak.ttf", "font.ttf.bak"},
        {"ext-woff.ttf", "font.woff"}},
       {},
       {"Ext Upper | Font.TTF | - | 1.362 | system | E"}},
      {"40 MiB read, one byte more skipped",
       {},
       {{"size-limit.ttf", "limit.ttf", Make::Pad, 41'943'040}, {"size-over.ttf", "over.ttf", Make::Pad, 41'943'041}},
       {},
       {"Size Limit | limit.ttf | - | 1.362 | system | E"}},
      {"italic and oblique faces skipped", {}, {{"italic.ttf", "italic.ttf"}, {"oblique.ttf", "oblique.ttf"}}, {},
       {}},
      {"scale from win metrics, from hhea when they are zero",
       {},
       {{"metrics.ttf", "metrics.ttf"}, {"zero-win.ttf", "zero-win.ttf"}},
       {},
       {"Metrics | metrics.ttf | - | 1.2 | system | E", "Zero Win | zero-win.ttf | - | 1.5 | system | E"}},
      // A scale of 0 would write captions of font size 0.
      {"all metrics zero skipped", {{"zero-metrics.ttf", "zero.ttf"}}, {{"zero-metrics.ttf", "zero.ttf"}}, {}, {}},
      {"no OS/2 skipped", {{"no-os2.ttf", "no-os2.ttf"}}, {{"no-os2.ttf", "no-os2.ttf"}}, {}, {}},
      {"symbolic link skipped", {}, {{"linked.ttf", "linked.ttf", Make::Link}, {"plain.ttf", "plain.ttf"}}, {},
       {"Plain | plain.ttf | - | 1.362 | system | E"}},
      {"name walk ends at an unreadable record", {}, {{"patched.ttf", "patched.ttf", Make::Platform7}}, {}, {}},
      {"collection gives its face 0 only", {}, {{"collection.ttc", "collection.ttc"}}, {}, {}},
      {"collection face 0 as an own font", {{"collection.ttc", "collection.ttc"}}, {}, {},
       {"Noto Sans | collection.ttc | - | 1.362 | own | L"}},
      {"LOCALAPPDATA unset", {}, {}, {{"beta.ttf", "beta.ttf"}}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New folders for each case, so no file of an earlier case can reach a later list.
    TempDir resources, windir, local;
    // The three locations differ in layout: "fonts" under the resources, "Fonts" under the Windows
    // folder, and a deeper path under the local application data.
    for (const auto& e : c.own) put(resources / "fonts", e);
    for (const auto& e : c.windir) put(windir / "Fonts", e);
    for (const auto& e : c.local) put(local.path() / "Microsoft" / "Windows" / "Fonts", e);
    const auto list = build_font_list(resources.path(), windir.path(),
                                      c.set_local ? std::optional<fs::path>(local.path()) : std::nullopt);
    EXPECT_THAT(describe(list), ElementsAreArray(c.expected));
    for (const auto& f : list) EXPECT_TRUE(f.regular.is_absolute()) << f.regular;
  }
}

TEST(BuildFontList, MissingFoldersGiveEmptyList) {
  TempDir temp;
  EXPECT_TRUE(build_font_list(std::nullopt, std::nullopt, std::nullopt).empty());
  // The temporary folder exists, but its child "none" does not. A missing path gives the same
  // empty list as an unset one.
  EXPECT_TRUE(build_font_list(temp / "none", temp / "none", temp / "none").empty());
  // A folder where a file is expected, and a file where the folder is.
  fs::create_directories(temp / "Fonts" / "sub.ttf");
  // The inner file is a good font, so an empty result also shows that subfolders are not searched.
  fs::copy_file(font_fixture("beta.ttf"), temp / "Fonts" / "sub.ttf" / "inner.ttf");
  // The same parent serves as resource folder and Windows folder: "fonts" is a plain file and
  // "Fonts" a directory. This needs a file system that tells the two names apart by case.
  write_bytes(temp / "fonts", "not a folder");
  EXPECT_TRUE(build_font_list(temp.path(), temp.path(), std::nullopt).empty());
}

TEST(ReadFontFace, NameWalk) {
  const std::string font = read_bytes(font_fixture("patched.ttf"));
  const auto [at, length] = table_span(font, "name");
  EXPECT_EQ(family_name_in_name_table(std::string_view(font).substr(at, length)), "Patched");
  const std::string patched = with_platform7_first_record(font);
  // The same span is used for the patched copy, whose length and table positions are unchanged.
  // The unknown platform in the first record hides the readable family name behind it.
  EXPECT_EQ(family_name_in_name_table(std::string_view(patched).substr(at, length)), std::nullopt);

  // Built tables: a family record behind records of other ids, encodings and
  // one whose text does not decode (an unpaired surrogate).
  struct Record {
    std::uint16_t platform, encoding, name_id;
    std::string text;  // UTF-16BE bytes
  };
  // Builds a format 0 name table: a 6-byte header, 12 bytes per record, then the texts. The third
  // header field is where the texts begin; with four records that is 6 + 48 = 54.
  auto table = [](const std::vector<Record>& records) {
    std::string head, storage;
    auto put16 = [](std::string& s, std::size_t v) {
      s.push_back(static_cast<char>(v >> 8));
      s.push_back(static_cast<char>(v & 0xFF));
    };
    put16(head, 0);
    put16(head, records.size());
    put16(head, 6 + 12 * records.size());
    for (const auto& r : records) {
      put16(head, r.platform);
      put16(head, r.encoding);
      put16(head, 0x409);
      put16(head, r.name_id);
      put16(head, r.text.size());
      // The offset counts from the start of the text storage, so it has to be written before this
      // record's own text is appended.
      put16(head, storage.size());
      storage += r.text;
    }
    return head + storage;
  };
  using namespace std::string_literals;
  // The s suffix keeps the embedded zero bytes. As a plain literal the text would end at the first
  // one and be empty.
  const std::string ab = "\0A\0b"s;
  const std::string lone_high = "\xD8\x00\0A"s;
  // The surrogates D83D and DE00 combine as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is F0
  // 9F 98 80 in UTF-8.
  const std::string pair = "\xD8\x3D\xDE\x00"s;  // U+1F600
  // The first three records are passed over for their name id, platform and encoding in turn. The
  // fourth, of platform 0, supplies the name.
  EXPECT_EQ(family_name_in_name_table(table({{3, 1, 4, ab}, {1, 0, 1, ab}, {3, 10, 1, ab}, {0, 3, 1, pair}})),
            "\xF0\x9F\x98\x80");
  // Text that does not decode skips only its own record. The next one counts although its encoding
  // is 0 instead of 1.
  EXPECT_EQ(family_name_in_name_table(table({{3, 1, 1, lone_high}, {3, 0, 1, ab}})), "Ab");
  EXPECT_EQ(family_name_in_name_table(table({{3, 1, 1, "\0"s}, {3, 1, 1, ab}})), "Ab");  // odd length
  // Platform 5 ends the walk, so the good record after it is not reached. Platform 1 above was
  // merely skipped.
  EXPECT_EQ(family_name_in_name_table(table({{5, 1, 1, ab}, {3, 1, 1, ab}})), std::nullopt);
  EXPECT_EQ(family_name_in_name_table(table({{3, 1, 2, ab}})), std::nullopt);
  // Text outside the table ends the walk.
  std::string cut = table({{3, 1, 1, ab}});
  // The record still claims 4 bytes of text while only 3 remain.
  cut.pop_back();
  EXPECT_EQ(family_name_in_name_table(cut), std::nullopt);
}

// The fuzz seeds are whole faces, so the fuzzer starts inside the reader.
TEST(ReadFontFace, FuzzSeedsAreFaces) {
  const fs::path seeds = fs::path(ORVEK_SOURCE_DIR) / "tests/fuzz/corpus/read_font_face";
  std::vector<std::string> got;
  for (const char* name : {"sans-ethiopic.ttf", "serif-ethiopic-bold.ttf", "sans.ttf"}) {
    EXPECT_LT(fs::file_size(seeds / name), 4096u) << name;  // the replay cuts inputs there
    const auto face = read_font_face(seeds / name, true);
    // A seed that cannot be read adds "none" instead of nothing, so the comparison below shows
    // which one failed.
    got.push_back(face ? face->family + (face->bold ? " bold" : "") : "none");
  }
  EXPECT_THAT(got, ElementsAre("Noto Sans Ethiopic", "Noto Serif Ethiopic bold", "Noto Sans"));
}

TEST(HasFontExtension, Table) {
  // The last dot decides, in either case of letters. A name that is only ".ttf" has no extension,
  // while ".a.ttf" has one, and a stray 0xFF byte in the extension spoils the match.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a.ttf", true},      {"a.OTF", true},      {"a.TtC", true},          {"/x/y.b/Font.TTF", true},
      {".ttf", false},      {"..", false},        {"font.ttf.bak", false},  {"font.woff", false},
      {"ttf", false},       {"font.", false},     {".a.ttf", true},         {"a.ttf\xFF", false},
      {"a.\xFFttf", false}, {"a.ttff", false},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(has_font_extension(name), expected) << name;
  }
}

TEST(CompareFontNames, UnicodeLowerCase) {
  EXPECT_TRUE(compare_font_names("alpha Ethiopic", "Beta"));
  EXPECT_TRUE(compare_font_names("Beta", "gamma"));
  EXPECT_FALSE(compare_font_names("gamma", "Beta"));
  EXPECT_TRUE(compare_font_names("Noto", "Noto Sans"));
  EXPECT_FALSE(compare_font_names("Noto Sans", "Noto"));
  // Names that differ only in case are equal in this order, so neither comes first. A sort needs
  // this "less than", not "less or equal".
  EXPECT_FALSE(compare_font_names("noto", "NOTO"));
  // Full mapping: "İ" becomes "i" + U+0307, which orders after "i" alone and
  // before "j"; ASCII lower-casing would leave it after every Latin letter.
  EXPECT_TRUE(compare_font_names("I", "\xC4\xB0"));
  EXPECT_TRUE(compare_font_names("\xC4\xB0", "j"));
  // Ethiopic has no case: byte order of UTF-8.
  EXPECT_TRUE(compare_font_names("Z", "\xE1\x88\x80"));
}

TEST(MergeFontFaces, SlotsAndFlags) {
  std::vector<FontFamily> families;
  // The bold face /b1 creates the family and fixes its scale of 1.5 and its coverage. /r1 then
  // fills the regular slot, and /r2 and /b2 find both slots taken.
  merge_font_faces({{"A", "/b1", 1.5, true, true, false}, {"A", "/r1", 1.1, false, true, true},
                    {"A", "/r2", 1.2, false, true, true}, {"A", "/b2", 1.3, true, true, true}},
                   false, families);
  ASSERT_EQ(families.size(), 1u);
  // Scale and coverage of the face that made the family.
  EXPECT_EQ(families[0], (FontFamily{"A", "/r1", fs::path("/b1"), 1.5, false, true, false}));
  // A later merge leaves a family of the same name alone, even with the other flag. The order of
  // the calls therefore decides whose files win.
  merge_font_faces({{"A", "/own", 1.0, false, true, true}}, true, families);
  EXPECT_EQ(families.size(), 1u);
  EXPECT_EQ(families[0].regular, "/r1");
}

}  // namespace
}  // namespace fonts_list_test_cases
}  // namespace orvek
