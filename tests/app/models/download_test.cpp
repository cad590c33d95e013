// The verified download against a fake file host over HTTPS.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "app/models/download.h"
#include "tests/app/models/models_support.h"

namespace orvek {
namespace {

namespace fs = std::filesystem;
using testing::entry_for;
using testing::file_bytes;
using testing::kMiB;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Downloads one file from a fake HTTPS host and checks the returned path or error, the progress
// reports, the requests sent and the files on disk. The `.part` file carries state from one call
// to the next: tests write, keep or remove it to choose where a download starts, then read the
// Range header of the last request to see where it did. `run` gathers a call's result and reports
// in this struct. The blocks of a test share one folder, host and cancel flag, so their order and
// clean-up matter. The last two tests use no host.
struct Outcome {
  // Starts as a failure, so a callback that looks at it while the download is running can't
  // mistake it for success.
  Result<fs::path, std::string> result = fail(std::string("not run"));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
};

class Download : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs against a host that
  // did not start.
  void SetUp() override {
    ASSERT_TRUE(files.running()) << files.start_error();
    files.put("/m.bin", content);
  }

  // `on_report` sees each report after it is recorded.
  Outcome run(const ModelEntry& entry, std::function<void(const Outcome&)> on_report = {},
          std::chrono::seconds stall = std::chrono::seconds(30)) {
    Outcome r;
    r.result = download_with_checksum_for_tests(
        entry, folder,
        [&](std::uint64_t done, std::uint64_t total) {
          r.reports.emplace_back(done, total);
          // Most calls pass no callback, and calling an empty `std::function` would throw.
          if (on_report) on_report(r);
        },
        cancel, testing::hooks_for(files, stall));
    return r;
  }
  // An empty string means the last request had no Range header, so it asked for the file from byte
  // 0. "no request" keeps that apart from a host that was never asked.
  std::string last_range() {
    const auto requests = files.requests();
    if (requests.empty()) return "no request";
    const std::string* range = requests.back().header("range");
    return range ? *range : "";
  }
  // Installed means the right bytes under the final name and no partial file left. Comparing
  // digests keeps a failure message short where the contents would print megabytes.
  void expect_installed() {
    EXPECT_EQ(sha256_hex(read_bytes(folder / "m.bin")), sha256_hex(content));
    EXPECT_FALSE(fs::exists(part));
  }

  // Members are built in the order declared: `folder` needs `dir`, and `part` needs `folder`.
  TempDir dir;
  const fs::path folder = dir / "models";
  const fs::path part = folder / "m.bin.part";
  // 3 * 1048576 + 12345 = 3158073 bytes, so the file doesn't end on a MiB boundary.
  const std::string content = file_bytes(3 * kMiB + 12345);
  testing::FakeFiles files;
  // Shared by the calls in a test, so a test that sets it has to clear it before the next
  // download.
  std::atomic<bool> cancel{false};
};

TEST_F(Download, FreshResumedAndRewrittenFiles) {
  const ModelEntry entry = entry_for("/m.bin", content);
  {
    SCOPED_TRACE("fresh");
    Outcome r = run(entry);
    ASSERT_TRUE(r.result.ok()) << r.result.error();
    EXPECT_EQ(*r.result, folder / "m.bin");
    expect_installed();
    const auto request = files.requests().back();
    EXPECT_EQ(request.header("range"), nullptr);
    ASSERT_NE(request.header("user-agent"), nullptr);
    EXPECT_EQ(*request.header("user-agent"), "orvek-captions/0.2.1");
    ASSERT_FALSE(r.reports.empty());
    EXPECT_EQ(r.reports.back(), std::make_pair(std::uint64_t{content.size()}, std::uint64_t{content.size()}));
    // The byte counts must strictly rise, so a repeated report fails too.
    for (std::size_t i = 1; i < r.reports.size(); ++i) EXPECT_GT(r.reports[i].first, r.reports[i - 1].first);
    fs::remove(folder / "m.bin");
  }
  // 1048576 + 5 = 1048581, the first byte still missing and so the start of the range expected
  // below.
  const std::size_t offset = kMiB + 5;
  {
    SCOPED_TRACE("resumed with 206");
    write_bytes(part, content.substr(0, offset));
    Outcome r = run(entry);
    ASSERT_TRUE(r.result.ok()) << r.result.error();
    EXPECT_EQ(last_range(), "bytes=1048581-");
    ASSERT_FALSE(r.reports.empty());
    // Progress counts the bytes already on disk, so the first report is beyond the offset and the
    // total is the whole file, not the remainder.
    EXPECT_GT(r.reports.front().first, offset);
    EXPECT_EQ(r.reports.front().second, content.size());
    expect_installed();
  }
  {
    SCOPED_TRACE("a range answered with 200");
    write_bytes(part, content.substr(0, offset));
    // The host now sends the whole file despite the range. The partial file has to be started
    // over: appending would leave 1048581 bytes too many and fail the checksum.
    files.ignore_range("/m.bin");
    Outcome r = run(entry);
    ASSERT_TRUE(r.result.ok()) << r.result.error();
    EXPECT_EQ(last_range(), "bytes=1048581-");
    ASSERT_FALSE(r.reports.empty());
    EXPECT_LE(r.reports.front().first, kMiB);  // the first chunk, not the old size plus it
    expect_installed();
  }
  {
    SCOPED_TRACE("a partial file of 0 bytes");
    // An empty partial file counts as none: the request has no Range header, rather than one
    // starting at 0.
    write_bytes(part, "");
    Outcome r = run(entry);
    ASSERT_TRUE(r.result.ok()) << r.result.error();
    EXPECT_EQ(last_range(), "");
    expect_installed();
  }
}

TEST_F(Download, RefusalsAndMismatches) {
  const ModelEntry entry = entry_for("/m.bin", content);
  // Compared after the refusals to prove that they were decided without contacting the host.
  const std::size_t before = files.requests().size();
  // Plain http is refused, and so is an upper-case scheme, because the match is exact. The refusal
  // comes before the folder is created.
  for (const std::string url : {"http://api.orvek.invalid/m.bin", "HTTPS://api.orvek.invalid/m.bin"}) {
    SCOPED_TRACE(url);
    ModelEntry plain = entry;
    plain.url = url;
    Outcome r = run(plain);
    ASSERT_FALSE(r.result.ok());
    EXPECT_EQ(r.result.error(), "this model has not been published yet");
    EXPECT_FALSE(fs::exists(folder));
  }
  {
    ModelEntry short_digest = entry;
    // One digit short of the 64 in a SHA-256 digest, which is treated like an unpublished model.
    short_digest.sha256.pop_back();
    EXPECT_EQ(run(short_digest).result.error(), "this model has not been published yet");
  }
  EXPECT_EQ(files.requests().size(), before);

  const std::string prefix = content.substr(0, kMiB);
  fs::create_directories(folder);
  // An error page must not reach the partial file, or a later resume would continue after its
  // bytes. The 2 MiB body is large enough to show up, yet the 1 MiB prefix stays as it was and no
  // progress is reported.
  for (const std::uint16_t status : {404, 500}) {
    SCOPED_TRACE(status);
    write_bytes(part, prefix);
    files.cloud().script("GET", "/m.bin", testing::Reply::text(status, std::string(2 * kMiB, 'e')));
    Outcome r = run(entry);
    ASSERT_FALSE(r.result.ok());
    EXPECT_EQ(r.result.error(), http::status_text(status));
    EXPECT_EQ(sha256_hex(read_bytes(part)), sha256_hex(prefix));
    EXPECT_TRUE(r.reports.empty());
  }
  // Removed so that the checksum cases below begin without a partial file.
  fs::remove(part);

  for (const bool upper : {false, true}) {
    SCOPED_TRACE(upper ? "upper-case digest" : "other bytes");
    ModelEntry wrong = entry;
    if (upper) {
      // The bytes are right and only the letter case of the digest differs. It still counts as a
      // mismatch, so model entries need lower-case digests.
      for (char& c : wrong.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else {
      wrong.sha256 = sha256_hex("something else");
    }
    Outcome r = run(wrong);
    ASSERT_FALSE(r.result.ok());
    EXPECT_EQ(r.result.error(), "download was corrupted (checksum mismatch); please try again");
    // A mismatch deletes the partial file. If it stayed, each retry would resume from the same bad
    // bytes and fail again.
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(fs::exists(folder / "m.bin"));
    // The next call starts from byte 0.
    ASSERT_TRUE(run(entry).result.ok());
    EXPECT_EQ(last_range(), "");
    fs::remove(folder / "m.bin");
  }
}

// Covers a partial file that already reaches the end, as when a run stopped between the last byte
// and the move. The range then starts at or beyond the file's size, and the checksum decides
// whether the partial file is kept.
TEST_F(Download, CompletePartialRefusedAsARange) {
  const ModelEntry entry = entry_for("/m.bin", content);
  fs::create_directories(folder);
  {
    SCOPED_TRACE("the whole file: moved into place");
    write_bytes(part, content);
    Outcome r = run(entry);
    ASSERT_TRUE(r.result.ok()) << r.result.error();
    EXPECT_EQ(last_range(), "bytes=" + std::to_string(content.size()) + "-");
    // No body bytes were added, so there was no progress to report.
    EXPECT_TRUE(r.reports.empty());
    expect_installed();
  }
  {
    SCOPED_TRACE("wrong bytes: deleted, then fetched from 0");
    // Ten bytes longer than the real file, so the range starts past its end and there is nothing
    // to append.
    write_bytes(part, file_bytes(content.size() + 10, 7));
    Outcome r = run(entry);
    ASSERT_FALSE(r.result.ok());
    EXPECT_EQ(r.result.error(), "download was corrupted (checksum mismatch); please try again");
    EXPECT_FALSE(fs::exists(part));
    ASSERT_TRUE(run(entry).result.ok());
    EXPECT_EQ(last_range(), "");
  }
}

TEST_F(Download, BrokenTransfersResume) {
  const ModelEntry entry = entry_for("/m.bin", content);
  {
    SCOPED_TRACE("closed after 1.5 MiB");
    // The scripted reply serves one request: the retry below gets the host's normal answer.
    files.cloud().script("GET", "/m.bin", files.whole("/m.bin").drop_after(kMiB + kMiB / 2));
    Outcome r = run(entry);
    ASSERT_FALSE(r.result.ok());
    EXPECT_FALSE(r.result.error().empty());
    const std::string kept = read_bytes(part);
    // How much reached the disk before the break isn't fixed, so the test checks only that it is a
    // true prefix and derives the next range from its size.
    EXPECT_LE(kept.size(), kMiB + kMiB / 2);
    EXPECT_TRUE(kept == content.substr(0, kept.size())) << kept.size();
    ASSERT_TRUE(run(entry).result.ok());
    EXPECT_EQ(last_range(), kept.empty() ? "" : "bytes=" + std::to_string(kept.size()) + "-");
    expect_installed();
    fs::remove(folder / "m.bin");
  }
  {
    SCOPED_TRACE("a stall right after the head");
    files.cloud().script("GET", "/m.bin", files.whole("/m.bin").stall_after(0));
    // The stall limit is cut from 30 seconds to 1 to keep the test short.
    Outcome r = run(entry, {}, std::chrono::seconds(1));
    // Released before the assertions, because a failed ASSERT leaves the test at once and the host
    // would stay stalled.
    files.cloud().release_stalls();
    ASSERT_FALSE(r.result.ok());
    EXPECT_NE(r.result.error().find("too slow"), std::string::npos) << r.result.error();
    EXPECT_EQ(read_bytes(part), "");
  }
  {
    SCOPED_TRACE("10 hops, each with the range and the user agent");
    write_bytes(part, content.substr(0, 1000));
    const std::size_t before = files.requests().size();
    files.redirect_hops("/m.bin", 10);
    Outcome r = run(entry);
    ASSERT_TRUE(r.result.ok()) << r.result.error();
    const auto requests = files.requests();
    // Ten redirects plus the request that gets the file make 11, and all of them must repeat the
    // range, or the final host would send the file from byte 0.
    ASSERT_EQ(requests.size(), before + 11);
    for (std::size_t i = before; i < requests.size(); ++i) {
      ASSERT_NE(requests[i].header("range"), nullptr);
      EXPECT_EQ(*requests[i].header("range"), "bytes=1000-");
      ASSERT_NE(requests[i].header("user-agent"), nullptr);
    }
    expect_installed();
    fs::remove(folder / "m.bin");
  }
  {
    SCOPED_TRACE("an 11th hop or a hop to http:// fails, the partial file kept");
    write_bytes(part, content.substr(0, 1000));
    // One hop more than the limit the block above reaches. Both failures here leave the 1000 bytes
    // in place for a later resume.
    files.redirect_hops("/m.bin", 11);
    EXPECT_FALSE(run(entry).result.ok());
    files.redirect_to_http("/m.bin");
    EXPECT_FALSE(run(entry).result.ok());
    EXPECT_TRUE(read_bytes(part) == content.substr(0, 1000));
    fs::remove(part);
  }
  {
    SCOPED_TRACE("chunked, no size given");
    ModelEntry unsized = entry;
    // A size of 0 means unknown. With a chunked body there is no length to use instead, so the
    // reported total stays 0.
    unsized.bytes = 0;
    files.cloud().script("GET", "/m.bin", files.whole("/m.bin").chunked_body());
    Outcome r = run(unsized);
    ASSERT_TRUE(r.result.ok()) << r.result.error();
    ASSERT_FALSE(r.reports.empty());
    for (const auto& report : r.reports) EXPECT_EQ(report.second, 0u);
    expect_installed();
    fs::remove(folder / "m.bin");
    // With a declared length and no size: written plus that length.
    Outcome declared = run(unsized);
    ASSERT_TRUE(declared.result.ok());
    // Nothing was on disk before this run, so the total is 0 plus the declared length.
    EXPECT_EQ(declared.reports.front().second, content.size());
  }
}

TEST_F(Download, CancelKeepsWhatWasWritten) {
  const ModelEntry entry = entry_for("/m.bin", content);
  {
    SCOPED_TRACE("after the second chunk");
    Outcome r = run(entry, [&](const Outcome& so_far) {
      // Set from inside the second report; exactly two reports below show that the flag is seen
      // before another chunk is reported.
      if (so_far.reports.size() == 2) cancel = true;
    });
    ASSERT_FALSE(r.result.ok());
    EXPECT_EQ(r.result.error(), "cancelled");
    ASSERT_EQ(r.reports.size(), 2u);
    const std::string kept = read_bytes(part);
    // The last reported count equals the file size, so bytes are reported only once they are in
    // the partial file.
    EXPECT_EQ(kept.size(), r.reports[1].first);
    EXPECT_TRUE(kept == content.substr(0, kept.size())) << kept.size();
    cancel = false;
    ASSERT_TRUE(run(entry).result.ok());
    EXPECT_EQ(last_range(), "bytes=" + std::to_string(kept.size()) + "-");
    expect_installed();
    fs::remove(folder / "m.bin");
  }
  {
    SCOPED_TRACE("in the last chunk's report");
    Outcome r = run(entry, [&](const Outcome& so_far) {
      // All bytes have arrived, yet cancelling still wins: the file isn't moved into place. The
      // next call finds a complete partial file, asks for a range starting at 3158073 and installs
      // it.
      if (so_far.reports.back().first == content.size()) cancel = true;
    });
    ASSERT_FALSE(r.result.ok());
    EXPECT_EQ(r.result.error(), "cancelled");
    EXPECT_TRUE(read_bytes(part) == content);
    cancel = false;
    Outcome next = run(entry);
    ASSERT_TRUE(next.result.ok()) << next.result.error();
    EXPECT_EQ(last_range(), "bytes=" + std::to_string(content.size()) + "-");
    expect_installed();
  }
}

TEST(FileDigest, EqualsSha256sumAndHonoursTheFlag) {
  TempDir dir;
  std::atomic<bool> cancel{false};
  // Size 0 covers a file with nothing to read, and 5 MiB + 3 one that doesn't end on a MiB
  // boundary.
  for (const std::size_t size : {std::size_t{0}, 5 * kMiB + 3}) {
    SCOPED_TRACE(size);
    const fs::path file = dir / ("f" + std::to_string(size));
    write_bytes(file, file_bytes(size, 3));
    const std::string command = "sha256sum '" + file.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    // `sha256sum` prints 64 hex digits, then the file name. Only the first 64 characters are
    // compared, so a path cut off by the buffer does no harm.
    char line[200] = {0};
    ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
    ::pclose(pipe);
    auto digest = file_sha256_hex(file, cancel);
    ASSERT_TRUE(digest.ok()) << digest.error();
    EXPECT_EQ(*digest, std::string(line, 64));
  }
  cancel = true;
  // The file is empty, so the flag must be looked at even when there are no bytes to hash.
  EXPECT_EQ(file_sha256_hex(dir / "f0", cancel).error(), "cancelled");
  cancel = false;
  // Linux lets a directory be opened for reading and fails the read itself, so this covers an
  // error after the open; the missing file below covers the open.
  EXPECT_EQ(file_sha256_hex(dir.path(), cancel).error(), "Is a directory (os error 21)");
  EXPECT_FALSE(file_sha256_hex(dir / "missing", cancel).ok());
}

TEST(DownloadProgressEvent, CompactPayloadInFieldOrder) {
  std::vector<std::pair<std::string, std::string>> sent;
  // The views are copied into strings, since what they point to need not outlive the callback.
  emit_download_progress([&](std::string_view name, std::string_view payload) { sent.emplace_back(name, payload); },
                         "model-progress", ProgressPayload{"quorel-am-q5_k", 1048576, 499136448});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "model-progress");
  // Compared as text rather than parsed, which pins the key order and the absence of spaces.
  EXPECT_EQ(sent[0].second, R"({"id":"quorel-am-q5_k","done":1048576,"total":499136448})");
}

}  // namespace
}  // namespace orvek
