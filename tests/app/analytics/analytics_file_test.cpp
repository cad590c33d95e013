/*
 * Starts the analytics state on a temporary directory whose analytics.json the test prepared, then
 * checks the identity and last_open the state reports and what the file holds afterwards. The
 * clock is pinned, so the rewritten file can be compared byte for byte. The cases go from readable
 * and broken contents to a pipe or a link at the name, then to an identity reset and the layout of
 * fresh ids.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sys/stat.h>

#include <filesystem>

#include "app/analytics/analytics_test_hooks.h"
#include "base/json_record.h"
#include "tests/support/test_files.h"

namespace orvek {
namespace analytics_file_test_cases {
namespace {

using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

constexpr std::int64_t kNow = 1700000000;
// 16 + 16 + 4 = 36 characters, the one length the rows below accept.
const std::string kId36 = "0123456789abcdef0123456789abcdef0123";  // content is not checked

AnalyticsTestHooks fixed_clock() {
  AnalyticsTestHooks hooks;
  hooks.host = "";  // nothing is sent
  hooks.unix_now = [] { return kNow; };
  return hooks;
}

TEST(AnalyticsFile, ReadKeptOrReplacedThenRewritten) {
  struct Row {
    const char* name;
    std::optional<std::string> content;  // none: no file
    bool id_kept;
    std::optional<std::uint64_t> last_open;
  };
  const std::string id35 = kId36.substr(0, 35);
  const std::string id37 = kId36 + "4";
  // The two fields are judged apart once the record parses: a 35-byte id is replaced while its
  // last_open of 1000 stays. A record that fails as a whole, by a repeated key or an absent
  // install_id, loses both.
  const Row rows[] = {
      {"missing", std::nullopt, false, std::nullopt},
      {"not JSON", "install_id=" + kId36, false, std::nullopt},
      {"wrong kind", "\"" + kId36 + "\"", false, std::nullopt},
      {"object form", R"({"install_id":")" + kId36 + R"(","last_open":1000})", true, 1000},
      {"array form", R"([")" + kId36 + R"(",1000])", true, 1000},
      {"array with the id only", R"([")" + kId36 + R"("])", true, std::nullopt},
      {"repeated key", R"({"install_id":")" + kId36 + R"(","install_id":")" + kId36 + R"(","last_open":5})", false,
       std::nullopt},
      {"35-byte id", R"({"install_id":")" + id35 + R"(","last_open":1000})", false, 1000},
      {"36-byte id", R"({"last_open":1000,"install_id":")" + kId36 + R"("})", true, 1000},
      {"37-byte id", R"({"install_id":")" + id37 + R"(","last_open":1000})", false, 1000},
      {"no install id", R"({"last_open":1000})", false, std::nullopt},
      {"last_open missing", R"({"install_id":")" + kId36 + R"("})", true, std::nullopt},
      {"last_open null", R"({"install_id":")" + kId36 + R"(","last_open":null})", true, std::nullopt},
      {"unknown keys", R"({"x":[1,{"y":2}],"install_id":")" + kId36 + R"(","last_open":7,"z":null})", true, 7},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    if (row.content) write_bytes(dir / "analytics.json", *row.content);
    auto state = start_analytics_for_tests(dir.path(), true, fixed_clock());
    const std::string id = state->identity().install_id;
    if (row.id_kept) {
      EXPECT_EQ(id, kId36);
    } else {
      EXPECT_NE(id, kId36);
      EXPECT_EQ(id.size(), 36u);
    }
    EXPECT_EQ(state->last_open(), row.last_open);
    EXPECT_FALSE(state->identity().user_id);
    // Read with no wait in between, so the rewrite must be complete when the start returns. The
    // text has the same object form whatever came in: the array rows and the unknown keys x and z
    // end up as these two members.
    EXPECT_EQ(read_bytes(dir / "analytics.json"),
              R"({"install_id":")" + id + R"(","last_open":)" + std::to_string(kNow) + "}");
  }
}

// Setup runs on the main thread: something other than a file at the name
// must neither hang it nor be replaced.
TEST(AnalyticsFile, NotARegularFileIsLeftAlone) {
  // Opening a pipe to read blocks until a writer comes, and none comes here, so a plain open would
  // hang this test.
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "analytics.json").c_str(), 0644), 0);
  auto state = start_analytics_for_tests(dir.path(), true, fixed_clock());
  EXPECT_EQ(state->identity().install_id.size(), 36u);
  struct stat info {};
  ASSERT_EQ(::stat((dir / "analytics.json").c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

// A link planted at the name: every start used to write the install id
// into whatever it led to.
TEST(AnalyticsFile, LinksAtTheNameLeaveTheirTargetsAlone) {
  // A hard link is itself a regular file, so a check of the file type alone would not catch it.
  for (const bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard link" : "symbolic link");
    TempDir dir;
    TempDir outside;
    const std::string notes = "the user's notes\n";
    write_bytes(outside / "notes.txt", notes);
    if (hard) {
      std::filesystem::create_hard_link(outside / "notes.txt", dir / "analytics.json");
    } else {
      std::filesystem::create_symlink(outside / "notes.txt", dir / "analytics.json");
    }
    auto state = start_analytics_for_tests(dir.path(), true, fixed_clock());
    EXPECT_EQ(state->identity().install_id.size(), 36u);
    // The reset writes the file as well, so the target has to survive this second write too.
    reset_analytics_identity(*state);
    EXPECT_EQ(read_bytes(outside / "notes.txt"), notes);
  }
}

TEST(AnalyticsFile, ResetRewritesTheFileAndKeepsLastOpen) {
  TempDir dir;
  write_bytes(dir / "analytics.json", R"({"install_id":")" + kId36 + R"(","last_open":1000})");
  auto state = start_analytics_for_tests(dir.path(), true, fixed_clock());
  reset_analytics_identity(*state);
  const std::string id = state->identity().install_id;
  EXPECT_NE(id, kId36);
  // The state still reports the previous start's 1000, while the file already holds kNow for the
  // next start to read.
  EXPECT_EQ(state->last_open(), 1000u);
  auto saved = json::read_text<Saved>(read_bytes(dir / "analytics.json"));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(*saved, (Saved{id, static_cast<std::uint64_t>(kNow)}));
}

TEST(AnalyticsInstallId, VersionFourLayout) {
  // 8 + 4 + 4 + 4 + 12 hex digits and 4 dashes make 36 characters, the length a saved id needs to
  // be kept. The third group starts with the version, 4, and the fourth with the variant, 8 to b.
  const std::regex layout("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_install_id();
    EXPECT_TRUE(std::regex_match(id, layout)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace analytics_file_test_cases
}  // namespace orvek
