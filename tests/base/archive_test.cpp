/*
 * Exercises the archive reader from the outside: each test builds its archives in a temporary
 * folder, with write_zip_for_tests or by running the 7z program, and then reads them back. The
 * walk helper drives the reader's loop of next and read_data and flattens it into Seen records,
 * which the tests compare as whole values. The sink test drives the reader by hand, because it has
 * to fail in the middle of an entry and then go on. Errors come back as texts inside the results,
 * so the failure tests inspect those texts.
 */
#include "base/archive.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/archive_test_hooks.h"
#include "tests/support/test_files.h"

namespace orvek::archive {
namespace {

namespace fsys = std::filesystem;
using orvek::testing::TempDir;

struct Seen {
  std::string name;
  EntryType type;
  std::string data;
  bool operator==(const Seen&) const = default;
};

// GoogleTest finds this by its name and argument type when it prints a mismatch. It gives the size
// of the data, so a failed comparison of big_text does not flood the log.
void PrintTo(const Seen& s, std::ostream* os) {
  *os << s.name << " type " << static_cast<int>(s.type) << " data " << s.data.size() << " bytes";
}

// Every entry in archive order, with the data of the files.
Result<std::vector<Seen>, std::string> walk(const fsys::path& path, Format format) {
  // The first error from open, next or read_data ends the walk, and the entries gathered until
  // then are dropped.
  auto reader = Reader::open(path, format);
  if (!reader) return fail(reader.error());
  std::vector<Seen> seen;
  for (;;) {
    auto entry = reader->next();
    if (!entry) return fail(entry.error());
    // Two layers: a failed result is an error, while a good result holding nothing marks the end
    // of the archive.
    if (!*entry) return seen;
    Seen s{(*entry)->name, (*entry)->type, {}};
    // Data is read for files alone, so a link is compared with empty data even though it was
    // written with a target.
    if (s.type == EntryType::file) {
      auto st = reader->read_data([&](std::string_view piece) -> Status<std::string> {
        // The data may arrive in several pieces, so each is appended; this also copies it before
        // the callback returns.
        s.data.append(piece);
        return Ok{};
      });
      if (!st) return fail(st.error());
    }
    seen.push_back(std::move(s));
  }
}

// Makes 208890 bytes: 20000 lines with 6 fixed characters each, plus 88890 digits. No two lines
// are equal, so a piece that is lost, repeated or out of order shows up in a comparison.
std::string big_text() {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

TEST(Archive, ZipEntriesInDirectoryOrderWithTheirTypes) {
  TempDir dir;
  const std::string big = big_text();
  auto written = write_zip_for_tests(dir / "a.zip", {{"bin/", EntryType::folder, ""},
                                                      {"bin/tool", EntryType::link, "real"},
                                                      {"bin\\real", EntryType::file, big},
                                                      {"empty", EntryType::file, ""}});
  ASSERT_TRUE(written) << written.error();
  auto seen = walk(dir / "a.zip", Format::zip);
  ASSERT_TRUE(seen) << seen.error();
  // libarchive may turn the stored backslash into "/"; callers accept both.
  EXPECT_THAT(*seen, ::testing::ElementsAre(
                         Seen{"bin/", EntryType::folder, ""}, Seen{"bin/tool", EntryType::link, ""},
                         ::testing::AnyOf(Seen{"bin\\real", EntryType::file, big},
                                          Seen{"bin/real", EntryType::file, big}),
                         Seen{"empty", EntryType::file, ""}));
}

TEST(Archive, SevenZipEntriesInArchiveOrder) {
  TempDir dir;
  fsys::create_directories(dir / "src/a");
  fsys::create_directories(dir / "src/b");
  const std::string big = big_text();
  orvek::testing::write_bytes(dir / "src/a/x.txt", "first");
  orvek::testing::write_bytes(dir / "src/b/x.txt", big);
  // The cd makes 7z store names relative to src, such as a/x.txt, and puts the archive beside src.
  // Both folders hold an x.txt, so the full stored name is needed to tell them apart.
  const std::string cmd = "cd '" + (dir / "src").string() + "' && 7z a -bd -bso0 ../a.7z a b";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "7z (p7zip-full) is needed";
  auto seen = walk(dir / "a.7z", Format::seven_zip);
  ASSERT_TRUE(seen) << seen.error();
  std::vector<Seen> files;
  // The archive may list the folders a and b as entries too; the test fixes the order of the files
  // and leaves the folders out.
  for (const auto& s : *seen) {
    if (s.type == EntryType::file) files.push_back(s);
  }
  EXPECT_THAT(files, ::testing::ElementsAre(Seen{"a/x.txt", EntryType::file, "first"},
                                            Seen{"b/x.txt", EntryType::file, big}));
}

TEST(Archive, DamagedArchivesFailWithAText) {
  TempDir dir;
  // A stored entry with one byte flipped: libarchive calls the bad CRC a warning.
  const std::string payload(4096, 'p');
  auto written = write_zip_for_tests(dir / "crc.zip", {{"f", EntryType::file, payload}}, true);
  ASSERT_TRUE(written) << written.error();
  std::string zip = orvek::testing::read_bytes(dir / "crc.zip");
  // The payload can be found as it is because the entry is not compressed. The assert below guards
  // the write at an offset from this position.
  const auto at = zip.find(payload);
  ASSERT_NE(at, std::string::npos);
  // The change is inside the data and keeps its length, so names and sizes still fit and the
  // checksum alone disagrees.
  zip[at + 100] = 'q';
  orvek::testing::write_bytes(dir / "crc.zip", zip);
  auto crc = walk(dir / "crc.zip", Format::zip);
  ASSERT_FALSE(crc);
  EXPECT_THAT(crc.error(), ::testing::HasSubstr("CRC"));

  // A 7z cut short reports no text of its own.
  orvek::testing::write_bytes(dir / "src.bin", big_text());
  const std::string cmd = "cd '" + dir.path().string() + "' && 7z a -bd -bso0 whole.7z src.bin";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "7z (p7zip-full) is needed";
  const std::string whole = orvek::testing::read_bytes(dir / "whole.7z");
  // A 7z file keeps the header that describes its entries at the end, so the first half lacks it.
  orvek::testing::write_bytes(dir / "cut.7z", whole.substr(0, whole.size() / 2));
  auto cut = walk(dir / "cut.7z", Format::seven_zip);
  ASSERT_FALSE(cut);
  EXPECT_FALSE(cut.error().empty());

  // Not an archive, and not a file.
  orvek::testing::write_bytes(dir / "text.zip", "hello");
  EXPECT_FALSE(walk(dir / "text.zip", Format::zip));
  fsys::create_directory(dir / "folder.zip");
  EXPECT_FALSE(walk(dir / "folder.zip", Format::zip));
  EXPECT_FALSE(walk(dir / "missing.7z", Format::seven_zip));
}

TEST(Archive, SinkFailureStopsTheRead) {
  TempDir dir;
  auto written = write_zip_for_tests(dir / "a.zip", {{"f", EntryType::file, big_text()},
                                                      {"g", EntryType::file, "after"}});
  ASSERT_TRUE(written) << written.error();
  auto reader = Reader::open(dir / "a.zip", Format::zip);
  ASSERT_TRUE(reader);
  auto first = reader->next();
  ASSERT_TRUE(first && *first);
  int calls = 0;
  auto st = reader->read_data([&](std::string_view) -> Status<std::string> {
    ++calls;
    return fail(std::string("disk full"));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "disk full");
  // The text is 208890 bytes long and could come in many pieces; a failed sink must not be called
  // for another one.
  EXPECT_EQ(calls, 1);
  // The next entry is still reachable, its data unread by the caller.
  auto second = reader->next();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->name, "g");
  EXPECT_TRUE(reader->skip_data());
}

}  // namespace
}  // namespace orvek::archive
