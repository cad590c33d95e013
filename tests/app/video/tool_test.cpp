// The video encoder: the system's ffmpeg found on PATH, and the download,
// verify and unpack path through a test record served by FakeFiles with
// archives made here by 7z and by libarchive's ZIP writer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/fonts/fonts.h"
#include "app/state/state.h"
#include "app/video/export.h"
#include "app/video/tool.h"
#include "base/archive.h"
#include "base/archive_test_hooks.h"
#include "base/json.h"
#include "platform/process.h"
#include "tests/app/models/models_support.h"
#include "tests/app/video/video_support.h"

namespace orvek {
namespace {

using namespace testing;
using archive::EntryType;
using archive::ZipEntrySpec;

// The name serve() publishes under by default; the ZIP case in the first download test uses the
// same stem with another extension.
constexpr std::string_view kArchive7z = "ffmpeg-9.0.2-essentials_build.7z";

// Returns an empty string on success, so callers can compare with "". A command that could not be
// run gives the runner's own error; a non-zero exit gives text such as "exit 2: " followed by
// stderr.
std::string run_shell(const std::string& command) {
  auto r = platform::run_captured({"/bin/sh", "-c", command});
  if (!r) return r.error();
  return r->exit_code == 0 ? std::string() : "exit " + std::to_string(r->exit_code) + ": " + r->err;
}

// A 7z of `folder`'s contents, as 7z makes it by default.
std::string make_7z(const fs::path& folder, const fs::path& out) {
  // The cd makes entry names relative to the folder, such as bin/ffmpeg.exe, instead of carrying
  // the temp path. It also means a relative `out` would land inside the folder being packed, so
  // pass an absolute one.
  const std::string problem = run_shell("cd '" + folder.string() + "' && 7z a -bd -bso0 '" + out.string() + "' .");
  EXPECT_EQ(problem, "") << "7z (p7zip-full) is needed";
  return read_bytes(out);
}

// The bytes of a real encoder, because the install test later runs the unpacked file with
// -version, which placeholder text could not answer.
std::string system_ffmpeg() {
  const std::string bytes = read_bytes("/usr/bin/ffmpeg");
  EXPECT_FALSE(bytes.empty()) << "ffmpeg is needed";
  return bytes;
}

// Each row replaces the PATH value through the hooks and gives no download record, then checks the
// lookup, the status and its JSON against the same expectation.
TEST(SystemEncoder, FoundOnAbsolutePathEntriesOnly) {
  TempDir dir;
  const fs::path good = dir / "good";
  install_fake_encoder(good);
  fs::create_directories(dir / "empty");
  fs::create_directories(dir / "folder/ffmpeg");
  fs::create_directories(dir / "plain");
  write_bytes(dir / "plain/ffmpeg", "#!/bin/sh\n");
  // Without the execute bits the file exists under the right name yet must be passed over.
  fs::permissions(dir / "plain/ffmpeg", fs::perms(0644));
  fs::create_directories(dir / "linked");
  fs::create_symlink(good / "ffmpeg", dir / "linked/ffmpeg");
  // This path does reach the good program from the current directory, so a miss in the rows below
  // comes from the entry being relative and not from the program being absent.
  const std::string relative = fs::relative(good, fs::current_path()).string();
  ASSERT_FALSE(relative.empty());
  ASSERT_NE(relative.front(), '/');

  struct Row {
    const char* name;
    std::string path_value;
    std::optional<fs::path> found;
  };
  // The value "::" + relative + ":" splits into two empty entries, the relative one and a last
  // empty one. The link row expects the link's own path, not its target. The "first that
  // qualifies" row must get past an unusable file and a relative entry before it reaches `good`.
  const Row rows[] = {
      {"found", good.string(), good / "ffmpeg"},
      {"missing", (dir / "empty").string(), std::nullopt},
      {"a folder named ffmpeg", (dir / "folder").string(), std::nullopt},
      {"no execute permission", (dir / "plain").string(), std::nullopt},
      {"only in a relative entry", relative, std::nullopt},
      {"only after empty entries", "::" + relative + ":", std::nullopt},
      {"a link to the program", (dir / "linked").string(), dir / "linked/ffmpeg"},
      {"the first that qualifies", (dir / "plain").string() + ":" + relative + ":" + good.string(),
       good / "ffmpeg"},
      {"empty", "", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Lives for one iteration: its destructor clears the hooks, so no row sees the PATH value of
    // the one before.
    EncoderHooks hooks{VideoTestHooks{std::nullopt, row.path_value}};
    // An empty path is how the lookup reports that nothing was found.
    EXPECT_EQ(ffmpeg_tool_path(dir / "data"), row.found.value_or(fs::path()));
    // The size is 0 here whether or not a program is found, as there is no archive to download;
    // with a test record the status carries that record's size instead.
    EXPECT_EQ(video_tool_status(dir / "data"), (VideoToolStatus{row.found.has_value(), true, 0}));
    // Compares the whole text, so a renamed, added or reordered JSON field fails here.
    EXPECT_EQ(json::to_compact(video_tool_status(dir / "data")),
              std::string(R"({"installed":)") + (row.found ? "true" : "false") + R"(,"supported":true,"bytes":0})");
  }
}

// With no download record, an install comes down to another look at PATH: it ends in one event and
// writes nothing under the data folder's tools.
TEST(SystemEncoder, InstallLooksAgain) {
  TempDir dir;
  install_fake_encoder(dir / "bin");
  fs::create_directories(dir / "empty");
  auto state = testing::make_state(dir / "data");
  struct Row {
    fs::path folder;
    Event end;
  };
  const Row rows[] = {
      {dir / "bin", Event("video-tool-done", "null")},
      {dir / "empty",
       Event("video-error",
             json_text("the video encoder isn't installed: install the system's ffmpeg package, then try again"))},
  };
  // Both rows share one state, so the second start also depends on the first having given up its
  // claim on the video work.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.folder.string());
    EncoderHooks hooks{VideoTestHooks{std::nullopt, row.folder.string()}};
    auto log = EventLog::make();
    // Stands for a cancel left over from earlier work. The install has to clear it, which the
    // load() below checks; otherwise a stale flag could stop a fresh install.
    state->video_cancel->store(true);
    ASSERT_TRUE(install_video_tool(EventLog::emitter(log), *state));
    ASSERT_TRUE(log->wait_end());
    EXPECT_EQ(log->events(), std::vector<Event>{row.end});
    EXPECT_FALSE(state->video_cancel->load());
    EXPECT_FALSE(fs::exists(dir / "data/tools"));
  }
}

// The part after the last slash or backslash must be exactly ffmpeg.exe, case included.
// "ffmpeg.exe/" fails because nothing follows its last slash, and "bin/myffmpeg.exe" because a
// matching ending is not enough.
TEST(EncoderEntryNames, Accepted) {
  const std::pair<const char*, bool> rows[] = {
      {"ffmpeg.exe", true},
      {"bin/ffmpeg.exe", true},
      {"ffmpeg-9.0.2-essentials_build\\bin\\ffmpeg.exe", true},
      {"ffprobe.exe", false},
      {"FFMPEG.EXE", false},
      {"myffmpeg.exe", false},
      {"bin/myffmpeg.exe", false},
      {"ffmpeg.exe/", false},
      {"", false},
  };
  for (const auto& [name, accepted] : rows) EXPECT_EQ(is_ffmpeg_entry(name), accepted) << name;
}

// The download path through the test record.
class DownloadedEncoder : public ::testing::Test {
 protected:
  // The fake server must be running before the download hooks are pointed at it.
  void SetUp() override {
    ASSERT_TRUE(files.running()) << files.start_error();
    set_download_test_hooks(testing::hooks_for(files));
  }
  // Both hooks outlive the fixture unless reset, and the download hooks refer to a server that is
  // destroyed with it.
  void TearDown() override {
    set_download_test_hooks(std::nullopt);
    set_video_test_hooks(std::nullopt);
  }
  // Serves `bytes` as the archive named `file` and makes it the record.
  ModelEntry serve(const std::string& bytes, std::string file = std::string(kArchive7z)) {
    const std::string path = "/" + file;
    files.put(path, bytes);
    // The record is built from the very bytes served, so even a damaged archive passes the
    // download checks and fails later, while unpacking. Tests of a bad digest must alter the
    // record afterwards.
    ModelEntry record = testing::entry_for(path, bytes, "ffmpeg", file);
    set_video_test_hooks(VideoTestHooks{record, std::nullopt});
    return record;
  }
  // Calls the installer directly and hands back its result, without the worker and end event of
  // install_video_tool. The cancel flag is local and stays false, so this path runs to its own
  // end.
  Result<fs::path, std::string> install(const std::shared_ptr<EventLog>& log = EventLog::make()) {
    std::atomic<bool> cancel{false};
    return install_ffmpeg_tool(data, EventLog::emitter(log), cancel);
  }
  fs::path tool() const { return data / "tools/ffmpeg-9.0.2/ffmpeg.exe"; }
  fs::path downloads() const { return data / "tools/downloads"; }

  TempDir dir;
  // Initialised from `dir`, so it must stay declared after it.
  const fs::path data = dir / "data";
  testing::FakeFiles files;
};

TEST_F(DownloadedEncoder, InstallsTheProgramFromEither7zOrZip) {
  const std::string program = system_ffmpeg();
  fs::create_directories(dir / "tree/ffmpeg-9.0.2-essentials_build/bin");
  fs::create_directories(dir / "tree/ffmpeg-9.0.2-essentials_build/doc");
  write_bytes(dir / "tree/ffmpeg-9.0.2-essentials_build/bin/ffmpeg.exe", program);
  write_bytes(dir / "tree/ffmpeg-9.0.2-essentials_build/bin/ffprobe.exe", "not the encoder");
  write_bytes(dir / "tree/ffmpeg-9.0.2-essentials_build/doc/readme.txt", "read me");
  std::string zip_bytes;
  {
    // The link comes first and bears an accepted name, so an unpacker that went by name alone
    // would take it. The real program comes last, under a name with backslashes.
    auto written = archive::write_zip_for_tests(
        dir / "a.zip", {{"ffmpeg-9.0.2-essentials_build/", EntryType::folder, ""},
                        {"ffmpeg-9.0.2-essentials_build/bin/ffmpeg.exe", EntryType::link, "../../elsewhere"},
                        {"ffmpeg-9.0.2-essentials_build\\doc\\readme.txt", EntryType::file, "read me"},
                        {"ffmpeg-9.0.2-essentials_build\\bin\\ffmpeg.exe", EntryType::file, program}});
    ASSERT_TRUE(written) << written.error();
    zip_bytes = read_bytes(dir / "a.zip");
  }
  const std::pair<std::string, std::string> archives[] = {
      {std::string(kArchive7z), make_7z(dir / "tree", dir / "a.7z")},
      {"ffmpeg-9.0.2-essentials_build.zip", zip_bytes},
  };
  for (const auto& [file, bytes] : archives) {
    SCOPED_TRACE(file);
    // Removes the program installed from the previous archive, so the status below starts from
    // "not installed" again.
    fs::remove_all(data);
    const ModelEntry record = serve(bytes, file);
    EXPECT_EQ(video_tool_status(data), (VideoToolStatus{false, true, record.bytes}));
    auto log = EventLog::make();
    auto state = testing::make_state(data);
    ASSERT_TRUE(install_video_tool(EventLog::emitter(log), *state));
    ASSERT_TRUE(log->wait_end());
    const auto events = log->events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.back(), Event("video-tool-done", "null"));
    // Starting at 0 with a strict comparison means the first progress event must already report
    // some bytes, and each later one must report more.
    std::uint64_t last = 0;
    // Stops one short of the end, since the last event is the "video-tool-done" checked above.
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
      ASSERT_EQ(events[i].first, "video-tool-progress");
      auto payload = json::parse(events[i].second);
      ASSERT_TRUE(payload.ok());
      EXPECT_EQ(payload->find("id")->as_string(), "ffmpeg");
      // Progress is measured against the archive's size, not the size of the program inside it.
      EXPECT_EQ(payload->find("total")->as_double(), static_cast<double>(bytes.size()));
      const auto done = static_cast<std::uint64_t>(payload->find("done")->as_double());
      EXPECT_GT(done, last);
      last = done;
    }
    // The last progress event must reach the full size, so the page does not stop short of 100%.
    EXPECT_EQ(last, bytes.size());

    EXPECT_EQ(ffmpeg_tool_path(data), tool());
    EXPECT_EQ(read_bytes(tool()), program);
    EXPECT_EQ(fs::status(tool()).permissions() & fs::perms::all, fs::perms(0755));
    auto version = platform::run_captured({tool().string(), "-version"});
    ASSERT_TRUE(version) << version.error();
    EXPECT_EQ(version->exit_code, 0);
    EXPECT_TRUE(version->out.starts_with("ffmpeg version")) << version->out;
    EXPECT_FALSE(fs::exists(downloads() / file));
    EXPECT_FALSE(fs::exists(tool().string() + ".part"));
    EXPECT_EQ(video_tool_status(data), (VideoToolStatus{true, true, record.bytes}));
  }

  // A folder at the encoder path is no encoder.
  fs::remove(tool());
  // The path now exists but is not a regular file, so a bare existence check would wrongly report
  // an installed encoder.
  fs::create_directory(tool());
  EXPECT_FALSE(video_tool_status(data).installed);
}

TEST_F(DownloadedEncoder, EntryRules) {
  fs::create_directories(dir / "two/a/bin");
  fs::create_directories(dir / "two/b/bin");
  write_bytes(dir / "two/a/bin/ffmpeg.exe", "the first program");
  write_bytes(dir / "two/b/bin/ffmpeg.exe", "the second program");
  const std::string two = make_7z(dir / "two", dir / "two.7z");
  // The first in 7z's own listing is the first in archive order.
  auto listing = platform::run_captured({"/usr/bin/7z", "l", "-ba", "-slt", (dir / "two.7z").string()});
  ASSERT_TRUE(listing);
  const auto first_a = listing->out.find("Path = a/bin/ffmpeg.exe");
  const auto first_b = listing->out.find("Path = b/bin/ffmpeg.exe");
  ASSERT_NE(first_a, std::string::npos);
  ASSERT_NE(first_b, std::string::npos);
  // Takes the expected program from the listing's offsets, so the test does not depend on the
  // order in which 7z stores the two folders.
  const std::string first_program = first_a < first_b ? "the first program" : "the second program";

  fs::create_directories(dir / "none/bin");
  write_bytes(dir / "none/bin/ffprobe.exe", "not the encoder");
  write_bytes(dir / "none/bin/FFMPEG.EXE", "not the encoder either");
  const std::string none = make_7z(dir / "none", dir / "none.7z");

  fs::create_directories(dir / "big/bin");
  write_bytes(dir / "big/bin/ffmpeg.exe", testing::file_bytes(256 * 1024));
  const std::string whole = make_7z(dir / "big", dir / "big.7z");
  // A 7z keeps its directory of entries at the end, so the first half alone cannot be listed.
  const std::string cut = whole.substr(0, whole.size() / 2);

  // Reuses one file name, which works because the bytes are read back before the next call writes
  // over it.
  auto zip = [&](const std::vector<ZipEntrySpec>& entries, bool stored = false) {
    auto written = archive::write_zip_for_tests(dir / "entries.zip", entries, stored);
    EXPECT_TRUE(written) << written.error();
    return read_bytes(dir / "entries.zip");
  };
  const std::string payload(8192, 'p');
  std::string flipped = zip({{"bin/ffmpeg.exe", EntryType::file, payload}}, true);
  // The entry is stored uncompressed, so the payload appears verbatim and find() gives its start.
  // Offset 4000 of 8192 lies well inside the data, leaving the headers intact and breaking just
  // the checksum.
  flipped[flipped.find(payload) + 4000] = 'q';

  struct Row {
    const char* name;
    std::string file;
    std::string bytes;
    std::string installed;  // the program's content, when one is installed
    std::string error;
  };
  const Row rows[] = {
      {"a link first, the real file later", "e.zip",
       zip({{"ffmpeg.exe", EntryType::link, "/usr/bin/ffmpeg"},
            {"ffmpeg.exe/", EntryType::folder, ""},
            {"bin\\ffmpeg.exe", EntryType::file, "the real program"},
            {"other/ffmpeg.exe", EntryType::file, "a later one"}}),
       "the real program", ""},
      {"two folders in a 7z", "e.7z", two, first_program, ""},
      {"no program in a 7z", "e.7z", none, "", "the downloaded archive has no ffmpeg program in it"},
      {"no program in a ZIP", "e.zip", zip({{"ffprobe.exe", EntryType::file, "x"}}), "",
       "the downloaded archive has no ffmpeg program in it"},
      {"a flipped byte in a stored entry", "e.zip", flipped, "", "ZIP bad CRC"},
      {"a truncated 7z", "e.7z", cut, "", "the archive could not be read"},
  };
  // An empty `installed` marks a row that must fail; `error` is then matched as a substring, so
  // extra detail in the message is allowed.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(data);
    serve(row.bytes, row.file);
    auto installed = install();
    if (!row.installed.empty()) {
      ASSERT_TRUE(installed) << installed.error();
      EXPECT_EQ(read_bytes(tool()), row.installed);
      EXPECT_FALSE(fs::exists(downloads() / row.file));
    } else {
      ASSERT_FALSE(installed);
      EXPECT_THAT(installed.error(), ::testing::HasSubstr(row.error));
      EXPECT_FALSE(fs::exists(tool()));
      EXPECT_FALSE(fs::exists(tool().string() + ".part"));
      // A failed unpack leaves the archive in the downloads folder, whereas a successful one
      // removes it.
      EXPECT_EQ(read_bytes(downloads() / row.file), row.bytes);  // kept for a look
    }
  }
}

TEST_F(DownloadedEncoder, CancelDuringTheDownloadThenResume) {
  const std::string program = testing::file_bytes(512 * 1024);  // does not compress
  fs::create_directories(dir / "tree/bin");
  write_bytes(dir / "tree/bin/ffmpeg.exe", program);
  // The program does not compress, so the archive is a little over 512 KiB. At 16 KiB every 50 ms
  // that is about 32 steps, or some 1.6 seconds in which to cancel.
  const ModelEntry record = serve(make_7z(dir / "tree", dir / "a.7z"));
  // Slow enough that a cancel lands after the first written chunk.
  files.cloud().script("GET", "/" + record.file,
                       files.whole("/" + record.file).trickle(16 * 1024, std::chrono::milliseconds(50)));
  auto state = testing::make_state(data);
  auto log = EventLog::make();
  ASSERT_TRUE(install_video_tool(EventLog::emitter(log), *state));
  // Waiting for progress ensures that some bytes have arrived before the cancel, so there is a
  // part to resume from.
  ASSERT_TRUE(log->wait_for("video-tool-progress"));

  // Other video work is refused meanwhile.
  const std::vector<FontFamily> no_fonts;
  auto export_refused = start_video_export(EventLog::emitter(log), state,
                                           VideoExportArgs{{}, "a.mp4", "b.mp4", 0, 16, 16, false}, &no_fonts);
  // An export and a second install are both turned away with the same message while the download
  // holds the video work.
  ASSERT_FALSE(export_refused);
  EXPECT_EQ(export_refused.error(), "the video encoder is already being downloaded");
  auto second = install_video_tool(EventLog::emitter(log), *state);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "the video encoder is already being downloaded");

  cancel_video(*state);
  ASSERT_TRUE(log->wait_end());
  EXPECT_EQ(log->events().back(), Event("video-error", json_text("cancelled")));
  // Cancelling keeps the partial file; the resume below depends on it.
  EXPECT_TRUE(fs::exists(downloads() / (record.file + ".part")));

  // The next install resumes.
  auto again = install();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(read_bytes(tool()), program);
  const auto requests = files.requests();
  ASSERT_GE(requests.size(), 2u);
  const std::string* range = requests.back().header("range");
  ASSERT_NE(range, nullptr);
  // A range starting at 0 would mean the download began again; another start shows that the kept
  // bytes were used.
  EXPECT_NE(*range, "bytes=0-");
}

// A throw inside the install's worker ends it with one "video-error" carrying
// its text, and the video work is free again.
TEST_F(DownloadedEncoder, AThrowInTheWorkerEndsWithOneError) {
  fs::create_directories(dir / "tree/bin");
  write_bytes(dir / "tree/bin/ffmpeg.exe", "the program");
  serve(make_7z(dir / "tree", dir / "a.7z"));
  auto state = testing::make_state(data);
  auto log = EventLog::make();
  // The first progress event throws instead of being recorded, and later events pass through. That
  // is why the log below holds the error alone.
  ASSERT_TRUE(install_video_tool(EventLog::throwing_on(log, "video-tool-progress"), *state));
  ASSERT_TRUE(log->wait_end());
  EXPECT_EQ(log->events(),
            std::vector<Event>{Event("video-error", json_text("the video encoder could not be installed: the page went away"))});
  // The claim succeeds only if the failed worker released the video work.
  EXPECT_TRUE(claim_video_work(VideoWork::install));
  EXPECT_FALSE(fs::exists(tool()));
}

TEST_F(DownloadedEncoder, DigestMismatch) {
  ModelEntry record = serve("not the archive that was published");
  // Has the length and alphabet of a real SHA-256 digest, so the install fails on the comparison
  // and not on a malformed value.
  record.sha256 = std::string(64, 'a');
  // serve() has already handed over its own copy of the record, so the changed one must be set
  // again to take effect.
  set_video_test_hooks(VideoTestHooks{record, std::nullopt});
  auto installed = install();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "download was corrupted (checksum mismatch); please try again");
  // The check comes before unpacking, so not even the version's folder may exist.
  EXPECT_FALSE(fs::exists(tool().parent_path()));
}

}  // namespace
}  // namespace orvek
