/*
 * Exercises the local HTTP server that hands files to the web view, through raw loopback sockets,
 * so that status lines, headers and closed connections can be checked exactly. A file has to exist
 * and be passed to allow before a request for it succeeds, and the request must carry the server's
 * token, the percent-encoded path and a Host with the right port. One fixture runs with default
 * limits and covers ranges, refusals and files that change after being allowed. The other starts a
 * server with limits chosen by each test, to see which connections get cut. The last test calls
 * the range parser directly, without a server.
 */
#include "platform/linux/asset_server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/raw_http.h"
#include "tests/support/test_files.h"

namespace orvek::platform {
namespace {

using namespace std::chrono_literals;
using testing::Connection;
using testing::eventually;
using testing::request_text;
using testing::TempDir;
using testing::write_bytes;

class AssetServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = AssetServer::start();
    ASSERT_TRUE(started.ok()) << started.error();
    server_ = std::move(started).value();
    // The numbers 0 to 999, each with a comma, give 20 + 270 + 3600 = 3890 bytes. The text varies
    // along its length, so a body taken from a wrong offset shows up in the comparison.
    for (int i = 0; i < 1000; ++i) content_ += std::to_string(i) + ",";
    file_ = (dir_ / "clip.wav").string();
    write_bytes(file_, content_);
    // The file is written first because allow refuses a path that does not exist, as NotFoundRules
    // checks.
    ASSERT_TRUE(server_->allow(file_).ok());
  }

  // The whole absolute path becomes one encoded segment after the token. Its slashes have to be
  // encoded too: the same path with raw slashes is answered 404.
  std::string target(std::string_view path) const {
    return "/" + server_->token() + "/" + percent_encode(path);
  }

  // Opens a new connection for each request and gives nullopt when connecting or sending fails. An
  // empty `host` stands for the correct one, so only the Host tests need to pass it. read_reply is
  // told about HEAD because such a reply announces a length but carries no body.
  std::optional<testing::RawReply> get(const std::string& target_path, testing::Headers headers = {},
                                    std::string_view method = "GET", std::string host = {}) {
    Connection c(server_->port());
    if (host.empty()) host = "127.0.0.1:" + std::to_string(server_->port());
    if (!c.ok() || !c.send(request_text(method, target_path, headers, {}, true, host))) return std::nullopt;
    return c.read_reply(method == "HEAD");
  }

  // Declared before the server, so it is destroyed after it: the folder outlives the server that
  // reads from it.
  TempDir dir_;
  std::unique_ptr<AssetServer> server_;
  std::string content_;
  std::string file_;
};

TEST_F(AssetServerTest, RangesAsTable) {
  const std::uint64_t size = content_.size();
  const struct {
    const char* range;
    int status;
    // Both ends are inclusive, as in the Range header itself.
    std::uint64_t first, last;  // of the body
  } rows[] = {
      {nullptr, 200, 0, size - 1},
      {"bytes=0-", 206, 0, size - 1},
      {"bytes=10-19", 206, 10, 19},
      {"bytes=-5", 206, size - 5, size - 1},
      {"bytes=-999999", 206, 0, size - 1},
      {"bytes=100-999999", 206, 100, size - 1},
      {"bytes=0-1,5-6", 200, 0, size - 1},  // two ranges: the whole file
      {"bytes=x-y", 200, 0, size - 1},
  };
  for (const auto& row : rows) {
    testing::Headers headers;
    if (row.range) headers.emplace_back("Range", row.range);
    auto reply = get(target(file_), headers);
    ASSERT_TRUE(reply) << (row.range ? row.range : "none");
    EXPECT_EQ(reply->status, row.status) << (row.range ? row.range : "none");
    // substr takes a count, hence the + 1: 10-19 is 19 - 10 + 1 = 10 bytes.
    EXPECT_EQ(reply->body, content_.substr(row.first, row.last - row.first + 1)) << (row.range ? row.range : "none");
    if (row.status == 206) {
      ASSERT_NE(reply->header("content-range"), nullptr);
      EXPECT_EQ(*reply->header("content-range"), "bytes " + std::to_string(row.first) + "-" +
                                                     std::to_string(row.last) + "/" + std::to_string(size));
    }
    // Without this header a browser does not let scripts of another origin read the bytes.
    EXPECT_EQ(reply->header("access-control-allow-origin"), nullptr);
  }
  // Well-formed ranges that select no byte. With 3890 bytes the last offset is 3889, so 3890 and
  // 3897 both start past the end, and a suffix of 0 asks for nothing. These get 416, unlike the
  // malformed headers above, which are ignored and answered 200.
  for (const std::string& range : {"bytes=" + std::to_string(size) + "-", "bytes=" + std::to_string(size + 7) + "-9999999", std::string("bytes=-0")}) {
    auto reply = get(target(file_), {{"Range", range}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 416) << range;
    EXPECT_EQ(reply->body, "");
    ASSERT_NE(reply->header("content-range"), nullptr);
    EXPECT_EQ(*reply->header("content-range"), "bytes */" + std::to_string(size));
  }
  auto head = get(target(file_), {}, "HEAD");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  ASSERT_NE(head->header("content-length"), nullptr);
  EXPECT_EQ(*head->header("content-length"), std::to_string(size));
  EXPECT_EQ(*head->header("content-type"), "audio/wav");
  auto post = get(target(file_), {}, "POST");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
}

TEST_F(AssetServerTest, NotFoundRules) {
  const std::string other = (dir_ / "other.wav").string();
  write_bytes(other, "not allowed");
  // The folder must exist for the path through `..` to resolve on disk; otherwise the refusal
  // could be put down to a missing file.
  std::filesystem::create_directory(dir_ / "sub");
  const std::string dotted = (dir_ / "sub" / ".." / "clip.wav").string();
  // The system opens the same file by this name, but permission goes by the path as it was
  // allowed, so the other spelling is refused.
  const std::string doubled = dir_.path().string() + "//clip.wav";
  const std::string port = std::to_string(server_->port());
  const struct {
    std::string target;
    std::string host;
    const char* what;
    int status = 404;
  } rows[] = {
      {target(other), "", "a file not allowed"},
      {"/" + std::string(32, 'a') + "/" + percent_encode(file_), "", "a wrong token"},
      {target(file_), "localhost:" + port, "a wrong Host"},
      {target(file_), "127.0.0.1", "a Host without the port"},
      // libsoup refuses an encoded dot segment before any handler sees it.
      {target(dotted), "", "the allowed file through ..", 400},
      {target(doubled), "", "the allowed file through //"},
      {"/" + server_->token() + file_, "", "a path with raw slashes"},
      {"/" + server_->token() + "/", "", "no path"},
  };
  for (const auto& row : rows) {
    auto reply = get(row.target, {}, "GET", row.host);
    ASSERT_TRUE(reply) << row.what;
    EXPECT_EQ(reply->status, row.status) << row.what;
    if (row.status == 404) {
      EXPECT_EQ(reply->body, "") << row.what;
    }
  }
  EXPECT_FALSE(server_->allow(dir_ / "missing.wav").ok());
  EXPECT_FALSE(server_->allow(dir_.path()).ok());
}

TEST_F(AssetServerTest, FileReplacedByFifoIsNotFoundAndDoesNotBlock) {
  ASSERT_EQ(::unlink(file_.c_str()), 0);
  // Opening a FIFO for reading normally blocks until a writer comes, which would stall the server.
  // The path is still allowed, so the file's type has to be checked when it is served, not just in
  // allow.
  ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
  auto reply = get(target(file_));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 404);
  // The server thread is still free.
  ASSERT_EQ(::unlink(file_.c_str()), 0);
  // A new regular file under the old name is served without another allow: the permission belongs
  // to the path, not to the file that was there at the time.
  write_bytes(file_, "back");
  auto again = get(target(file_));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "back");
}

TEST_F(AssetServerTest, NamesWithSpacesEthiopicAndPercentSignsAreDecodedOnce) {
  // `100%41.wav` is sent as `100%2541.wav`; decoding it twice would look for `100A.wav`. In the
  // last name, a raw `?` or `#` would end the path early.
  for (const char* name : {"two words.wav", "\xE1\x88\xB0\xE1\x88\x8B\xE1\x88\x9D.wav", "100%41.wav", "a+b&c?d#e.wav"}) {
    const std::string path = (dir_ / name).string();
    write_bytes(path, name);
    ASSERT_TRUE(server_->allow(path).ok());
    auto reply = get(target(path));
    ASSERT_TRUE(reply) << name;
    EXPECT_EQ(reply->status, 200) << name;
    EXPECT_EQ(reply->body, name);
    EXPECT_EQ(server_->url_for(path), server_->origin() + target(path));
  }
}

// The promised length can no longer be met: the connection ends instead of
// hanging or padding.
TEST_F(AssetServerTest, FileCutShortWhileServedEndsTheConnection) {
  const std::string path = (dir_ / "long.bin").string();
  write_bytes(path, std::string(16u << 20, 'x'));
  ASSERT_TRUE(server_->allow(path).ok());
  Connection c(server_->port());
  ASSERT_TRUE(c.send(request_text("GET", target(path), {}, {}, true, "127.0.0.1:" + std::to_string(server_->port()))));
  char buf[4096];
  const ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, 15), "HTTP/1.1 200 OK");
  // The client has taken at most 4096 bytes of the 16 MiB, and the head with the full length has
  // already gone out, so the server can no longer correct its answer.
  ASSERT_EQ(::truncate(path.c_str(), 0), 0);
  EXPECT_TRUE(c.closed_within(std::chrono::seconds(20)));
  // The server goes on serving.
  auto again = get(target(file_));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

TEST_F(AssetServerTest, SparseFileAnswersARangeBeyondFourGiB) {
  const std::string big = (dir_ / "big.bin").string();
  const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const off_t size = off_t{5} << 30;
  const std::string mark = "beyond four";
  // Offset 4294979641. Cut to 32 bits it would become 12345, which lies in the hole and reads as
  // zeros, so the body comparison would fail.
  const off_t at = (off_t{4} << 30) + 12345;
  ASSERT_EQ(::pwrite(fd, mark.data(), mark.size(), at), static_cast<ssize_t>(mark.size()));
  // Extends the file to 5 GiB without writing the rest, so it takes little disk space where sparse
  // files are supported.
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
  ASSERT_TRUE(server_->allow(big).ok());
  const std::string range = "bytes=" + std::to_string(at) + "-" + std::to_string(at + static_cast<off_t>(mark.size()) - 1);
  auto reply = get(target(big), {{"Range", range}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 206);
  EXPECT_EQ(reply->body, mark);
  auto head = get(target(big), {}, "HEAD");
  ASSERT_TRUE(head);
  EXPECT_EQ(*head->header("content-length"), std::to_string(size));
}

// A server of its own with small limits: local clients must not be able to
// use up the process's descriptors nor hold connections without a request.
class AssetServerLimitsTest : public ::testing::Test {
 protected:
  void start(AssetServerLimits limits) {
    auto started = AssetServer::start(limits);
    ASSERT_TRUE(started.ok()) << started.error();
    server_ = std::move(started).value();
    file_ = (dir_ / "clip.wav").string();
    write_bytes(file_, std::string(16u << 20, 'c'));
    ASSERT_TRUE(server_->allow(file_).ok());
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(server_->port()); }
  std::string request() const {
    return request_text("GET", "/" + server_->token() + "/" + percent_encode(file_), {}, {}, true, host());
  }
  // True only if the full 16 MiB arrive, so an answer cut halfway counts as a failure.
  bool fetch() const {
    Connection c(server_->port());
    if (!c.ok() || !c.send(request())) return false;
    auto reply = c.read_reply();
    return reply && reply->status == 200 && reply->body.size() == 16u << 20;
  }

  TempDir dir_;
  std::unique_ptr<AssetServer> server_;
  std::string file_;
};

TEST_F(AssetServerLimitsTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  AssetServerLimits limits;
  limits.max_connections = 4;
  // Both timeouts are longer than the 20 seconds waited below, so a close seen in that time comes
  // from the cap and not from a timeout.
  limits.head_timeout = std::chrono::seconds(60);
  limits.idle_timeout = std::chrono::seconds(60);
  start(limits);
  std::vector<Connection> held;
  for (int i = 0; i < 4; ++i) {
    held.emplace_back(server_->port());
    ASSERT_TRUE(held.back().ok());
  }
  // Accepted in order: the fifth is over the cap, however many wait behind it.
  std::vector<Connection> over;
  for (int i = 0; i < 20; ++i) over.emplace_back(server_->port());
  for (Connection& c : over) EXPECT_TRUE(c.closed_within(std::chrono::seconds(20)));
  // A held connection is served; once one ends, a new one is served too.
  ASSERT_TRUE(held[0].send(request()));
  auto reply = held[0].read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // Destroying an idle held connection frees one of the four places. The server notices this in
  // its own time, hence the repeated attempts.
  held.pop_back();
  EXPECT_TRUE(eventually([&] { return fetch(); }));
}

TEST_F(AssetServerLimitsTest, SlowHeadsAndIdleConnectionsAreCutButAnswersAreNot) {
  AssetServerLimits limits;
  limits.head_timeout = std::chrono::milliseconds(300);
  limits.idle_timeout = std::chrono::milliseconds(600);
  start(limits);
  const auto started = std::chrono::steady_clock::now();

  Connection silent(server_->port());
  Connection slow(server_->port());
  // The head never gets its closing empty line, so having sent some bytes must not save this
  // connection from the head timeout.
  ASSERT_TRUE(slow.send("GET /" + server_->token() + "/ HTTP/1.1\r\nHost: "));
  EXPECT_TRUE(silent.closed_within(std::chrono::seconds(20)));
  EXPECT_TRUE(slow.closed_within(std::chrono::seconds(20)));

  // An answer read slowly, well past the head's time, is not cut; the
  // connection is, once it sits idle after it.
  Connection reader(server_->port());
  ASSERT_TRUE(reader.send(request()));
  char buf[64 * 1024];
  std::size_t got = 0;
  while (got < 16u << 20) {
    pollfd p{reader.fd(), POLLIN, 0};
    // The wait is bounded so that a stalled server fails the test instead of hanging it.
    ASSERT_GT(::poll(&p, 1, 20000), 0);
    const ssize_t n = ::recv(reader.fd(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << "cut after " << got << " bytes";
    got += static_cast<std::size_t>(n);
    // The pauses stretch the reading past both timeouts and stop once a second has gone by.
    // Pausing after each of the 256 or more reads would take over five seconds.
    if (std::chrono::steady_clock::now() - started < 1s) std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_TRUE(reader.closed_within(std::chrono::seconds(20)));
  EXPECT_TRUE(fetch());
}

TEST(AssetRanges, ParseEdgeCases) {
  using Kind = RangeAnswer::Kind;
  // A reversed range such as 5-3 is invalid and gives the whole file, while an empty file has no
  // byte to offer, so `0-` and `-3` are unsatisfiable. The last suffix is 2^64, one more than 64
  // bits can hold: it counts as malformed and is not clamped to the file's size.
  const struct {
    const char* header;
    std::uint64_t size;
    Kind kind;
    std::uint64_t first, last;
  } rows[] = {
      {"bytes=0-0", 10, Kind::Partial, 0, 0},      {"bytes=9-", 10, Kind::Partial, 9, 9},
      {"bytes=10-", 10, Kind::Unsatisfiable, 0, 0}, {"bytes=5-3", 10, Kind::Whole, 0, 0},
      {"bytes=0-", 0, Kind::Unsatisfiable, 0, 0},   {"bytes=-3", 0, Kind::Unsatisfiable, 0, 0},
      {"items=0-1", 10, Kind::Whole, 0, 0},         {"bytes= 2 - 4 ", 10, Kind::Partial, 2, 4},
      {"bytes=-18446744073709551616", 10, Kind::Whole, 0, 0},
  };
  for (const auto& row : rows) {
    const RangeAnswer a = answer_range(std::string_view(row.header), row.size);
    EXPECT_EQ(a.kind, row.kind) << row.header;
    // The offsets carry meaning for a partial answer alone; the zeros in the other rows are
    // fillers.
    if (row.kind == Kind::Partial) {
      EXPECT_EQ(a.range.first, row.first) << row.header;
      EXPECT_EQ(a.range.last, row.last) << row.header;
    }
  }
}

}  // namespace
}  // namespace orvek::platform
