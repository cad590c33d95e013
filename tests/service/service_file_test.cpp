// service.json: its text, its permissions and what it says about a running
// service.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "base/fs.h"
#include "base/json.h"
#include "service/service.h"
#include "service/service_file.h"
#include "tests/service/service_support.h"

namespace orvek::service_test {
namespace {

using ::testing::MatchesRegex;

mode_t mode_of(const fsys::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

const std::string kToken(64, 'a');

TEST(ServiceFile, TextHasExactlyItsFourKeysInOrder) {
  TempDir dir;
  const fsys::path data = dir / "new" / "data";  // nothing of it exists yet
  auto written = write_service_file(data, ServiceFile{54321, kToken, 4242, "0.2.1"});
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(*written, data / "service.json");
  auto text = read_file(*written);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "{\n  \"port\": 54321,\n  \"token\": \"" + kToken + "\",\n  \"pid\": 4242,\n  \"version\": \"0.2.1\"\n}");
  EXPECT_EQ(mode_of(*written), 0600u);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_FALSE(fsys::exists(data / "service.json.tmp"));

  // Replaced whole by the next start.
  ASSERT_TRUE(write_service_file(data, ServiceFile{1, kToken, 2, "0.2.1"}).ok());
  EXPECT_EQ(*read_file(*written), "{\n  \"port\": 1,\n  \"token\": \"" + kToken + "\",\n  \"pid\": 2,\n  \"version\": \"0.2.1\"\n}");
}

TEST(ServiceFile, LeftoverTemporaryFileIsReplacedNotReused) {
  TempDir dir;
  const fsys::path data = dir / "data";
  fsys::create_directory(data);
  // A leftover readable by all, hard-linked to a file elsewhere: writing
  // through it would put the token into that file too.
  const fsys::path elsewhere = dir / "elsewhere.txt";
  ASSERT_TRUE(write_file_atomic(elsewhere, "e.tmp", "keep me").ok());
  ::chmod(elsewhere.c_str(), 0644);
  ASSERT_EQ(::link(elsewhere.c_str(), (data / "service.json.tmp").c_str()), 0);
  // And an old service.json readable by all.
  ASSERT_TRUE(write_file_atomic(data / "service.json", "x.tmp", "{}", AtomicWriteOptions{.mode = 0644}).ok());

  ASSERT_TRUE(write_service_file(data, ServiceFile{7, kToken, 8, "0.2.1"}).ok());
  EXPECT_EQ(*read_file(elsewhere), "keep me");
  EXPECT_EQ(mode_of(elsewhere), 0644u);
  EXPECT_EQ(mode_of(data / "service.json"), 0600u);
  EXPECT_THAT(*read_file(data / "service.json"), ::testing::HasSubstr(kToken));
}

TEST(ServiceFile, FailuresComeBack) {
  TempDir dir;
  // A file where the data folder should be.
  ASSERT_TRUE(write_file_atomic(dir / "data", "d.tmp", "").ok());
  EXPECT_FALSE(write_service_file(dir / "data", ServiceFile{}).ok());
  // A folder where the temporary file should be is left alone.
  fsys::create_directories(dir / "d2" / "service.json.tmp");
  EXPECT_FALSE(write_service_file(dir / "d2", ServiceFile{}).ok());
  EXPECT_TRUE(fsys::is_directory(dir / "d2" / "service.json.tmp"));
}

TEST(AtomicWrite, FreshTempLeavesLinksAndOddFilesAlone) {
  TempDir dir;
  const fsys::path other = dir / "other";
  ASSERT_TRUE(write_file_atomic(other, "o.tmp", "other").ok());
  ASSERT_EQ(::symlink(other.c_str(), (dir / "t.tmp").c_str()), 0);
  AtomicWriteOptions fresh{.mode = 0600, .fresh_temp = true};
  // A symbolic link at the temp name is neither followed nor removed.
  EXPECT_FALSE(write_file_atomic(dir / "target", "t.tmp", "new", fresh).ok());
  EXPECT_TRUE(fsys::is_symlink(dir / "t.tmp"));
  EXPECT_EQ(*read_file(other), "other");
  // A plain leftover is replaced by a new file of the given mode.
  ASSERT_TRUE(write_file_atomic(dir / "u.tmp", "w.tmp", "old", AtomicWriteOptions{.mode = 0666, .keep_temp_on_failure = true}).ok());
  ::chmod((dir / "u.tmp").c_str(), 0666);
  ASSERT_TRUE(write_file_atomic(dir / "target", "u.tmp", "new", fresh).ok());
  EXPECT_EQ(*read_file(dir / "target"), "new");
  EXPECT_EQ(mode_of(dir / "target"), 0600u);

  EXPECT_TRUE(create_folders(dir / "a" / "b" / "c", 0700).ok());
  EXPECT_EQ(mode_of(dir / "a" / "b"), 0700u);
  EXPECT_TRUE(create_folders(dir / "a" / "b", 0755).ok());  // exists: unchanged
  EXPECT_EQ(mode_of(dir / "a" / "b"), 0700u);
}

struct Published {
  std::uint16_t port = 0;
  std::string token;
  std::int64_t pid = 0;
};

Published read_published(const fsys::path& data) {
  Published p;
  auto text = read_file(data / "service.json");
  EXPECT_TRUE(text.ok());
  if (!text.ok()) return p;
  auto v = json::parse(*text);
  EXPECT_TRUE(v.ok());
  if (!v.ok()) return p;
  p.port = static_cast<std::uint16_t>(v->find("port")->as_uint());
  p.token = v->find("token")->as_string();
  p.pid = static_cast<std::int64_t>(v->find("pid")->as_uint());
  return p;
}

// The file as the application writes it at start-up, from the harness.
TEST(ServiceProcess, PublishedPortAndTokenOpenTheRunningService) {
  TempDir dir;
  Harness first(dir / "one");
  Harness second(dir / "two");
  ASSERT_NE(first.port(), 0);
  ASSERT_NE(second.port(), 0);
  const Published a = read_published(dir / "one");
  const Published b = read_published(dir / "two");
  EXPECT_EQ(a.port, first.port());
  EXPECT_EQ(a.pid, first.pid());
  EXPECT_THAT(a.token, MatchesRegex("[0-9a-f]{64}"));
  EXPECT_NE(a.port, b.port);
  EXPECT_NE(a.token, b.token);
  EXPECT_EQ(mode_of(dir / "one" / "service.json"), 0600u);

  for (const Published* p : {&a, &b}) {
    Connection right(p->port);
    ASSERT_TRUE(right.send(request_text("GET", "/v1/status", {{"Authorization", "Bearer " + p->token}})));
    auto ok = right.read_reply();
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
  }
  // One service's token does not open the other.
  Connection crossed(a.port);
  ASSERT_TRUE(crossed.send(request_text("GET", "/v1/status", {{"Authorization", "Bearer " + b.token}})));
  auto refused = crossed.read_reply();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
}

}  // namespace
}  // namespace orvek::service_test
