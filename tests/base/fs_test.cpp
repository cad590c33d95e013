/*
 * Tests the file functions on a real file system, with a new temporary folder for each FsTest
 * case. Failures are provoked with real obstacles, such as folders, links, FIFOs and a file size
 * limit, and the expected texts are those of Linux with their error numbers. Atomic writes go
 * through a temp file beside the target and a rename, so those tests look at both names
 * afterwards; in-place writes change the target itself. The helpers put and content_of use
 * write_file_atomic and read_file, so a fault in either of these shows up in many tests at once.
 */
#include "base/fs.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvek {
namespace {

namespace fsys = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

AtomicWriteOptions with_mode(mode_t mode) {
  AtomicWriteOptions o;
  o.mode = mode;
  return o;
}

AtomicWriteOptions keeping_temp(bool keep) {
  AtomicWriteOptions o;
  o.keep_temp_on_failure = keep;
  return o;
}

// Owns the folder that a test works in: SetUp creates it under a unique name, and TearDown removes
// it with whatever the test left inside.
class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fsys::temp_directory_path() / "orvek-fs-XXXXXX").string();
    // mkdtemp replaces the X characters in the buffer it is given, so pattern holds the real path
    // only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    // The form with an error code does not throw, so a failed cleanup does not fail the test.
    fsys::remove_all(dir_, ec);
  }

  // Replaces the file through a rename, so an existing path gets a new inode. A failed assert here
  // leaves put alone; the calling test goes on.
  void put(const fsys::path& path, std::string_view content) {
    ASSERT_TRUE(write_file_atomic(path, "put.tmp", content).ok());
  }
  // Returns an empty string after a failed read and records the failure, so the caller's
  // comparison still runs.
  std::string content_of(const fsys::path& path) {
    auto r = read_file(path);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? r.value() : std::string();
  }

  fsys::path dir_;
};

TEST_F(FsTest, WritesNewAndReplacesOldContent) {
  const fsys::path target = dir_ / "state.json";
  ASSERT_TRUE(write_file_atomic(target, "state.tmp", "first").ok());
  EXPECT_EQ(content_of(target), "first");

  // Bigger than one write call's usual piece, with NUL bytes.
  std::string big(3 << 20, '\0');
  // Since 7 is odd, i * 7 cut to one byte runs through all 256 values, NUL included, before it
  // repeats.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(write_file_atomic(target, "state.tmp", big).ok());
  EXPECT_EQ(content_of(target), big);

  // Empty content is a valid write: it must leave an empty file, not the old content.
  ASSERT_TRUE(write_file_atomic(target, "state.tmp", "").ok());
  EXPECT_EQ(content_of(target), "");
  EXPECT_FALSE(fsys::exists(dir_ / "state.tmp"));
}

// The stamp a write hands back is the one the target then has and a read
// reports, until the file is replaced or rewritten in place.
TEST_F(FsTest, StampsTellTheWrittenFileFromLaterOnes) {
  const fsys::path target = dir_ / "result.json";
  FileStamp written;
  AtomicWriteOptions options;
  // The write fills the stamp through this pointer, so written has to outlive each call that uses
  // options.
  options.written = &written;
  ASSERT_TRUE(write_file_atomic(target, "result.tmp", "first", options).ok());
  EXPECT_EQ(file_stamp(target), written);
  FileStamp read;
  ASSERT_TRUE(read_file(target, &read).ok());
  EXPECT_EQ(read, written);

  // The same bytes again: a new inode, though size and maybe the time match.
  put(target, "first");
  EXPECT_NE(file_stamp(target), written);
  ASSERT_TRUE(write_file_atomic(target, "result.tmp", "first", options).ok());
  EXPECT_EQ(file_stamp(target), written);
  // The inode stays the same this time, but the size goes from 5 to 6 bytes, so the stamp differs
  // even if the clock has not moved on.
  ASSERT_TRUE(write_file_in_place(target, "second").ok());
  EXPECT_NE(file_stamp(target), written);
  // A missing file has no stamp, which is kept apart from any stamp a file could have.
  EXPECT_EQ(file_stamp(dir_ / "missing.json"), std::nullopt);
}

TEST_F(FsTest, ModeSticksOnNewFile) {
  const fsys::path target = dir_ / "service.json";
  ASSERT_TRUE(write_file_atomic(target, "service.json.tmp", "{}", with_mode(0600)).ok());
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits together with setuid, setgid and
  // sticky.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A temp file left behind with wider bits must not carry a secret out with them.
TEST_F(FsTest, LeftoverTempFileIsNarrowedToMode) {
  const fsys::path temp = dir_ / "service.json.tmp";
  put(temp, "stale");
  // The mode is set with chmod because the process's umask would narrow one given at creation.
  ASSERT_EQ(::chmod(temp.c_str(), 0666), 0);
  const fsys::path target = dir_ / "service.json";
  ASSERT_TRUE(write_file_atomic(target, "service.json.tmp", "secret", with_mode(0600)).ok());
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(content_of(target), "secret");
}

// One obstacle to an atomic write. The name also serves as the case's folder name, and step is the
// start of the expected error text.
struct FailCase {
  const char* name;
  bool folder_at_target;  // else a folder at the temp name
  bool keep_temp;
  const char* step;
};

TEST_F(FsTest, FailedWriteKeepsOldContent) {
  const FailCase cases[] = {
      {"folder at temp name", false, false, "create "},
      {"folder at target", true, false, "rename "},
      {"folder at target, keep temp", true, true, "rename "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own folder, so what one leaves behind can't disturb the next.
    const fsys::path folder = dir_ / c.name;
    fsys::create_directory(folder);
    const fsys::path target = folder / "jobs.json";
    const fsys::path temp = folder / "jobs.tmp";
    if (c.folder_at_target) {
      // The inner folder lets the test see later that the obstacle was left whole and not emptied
      // or replaced.
      fsys::create_directories(target / "inside");
    } else {
      put(target, "old");
      fsys::create_directories(temp / "inside");
    }

    const auto r = write_file_atomic(target, "jobs.tmp", "new", keeping_temp(c.keep_temp));
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), StartsWith(c.step));
    EXPECT_THAT(r.error(), HasSubstr("(os error "));

    if (c.folder_at_target) {
      EXPECT_TRUE(fsys::is_directory(target / "inside"));
      // When the rename fails, the temp file is already complete; the option decides whether it
      // stays for the caller or is removed.
      EXPECT_EQ(fsys::exists(temp), c.keep_temp);
      if (c.keep_temp) {
        EXPECT_EQ(content_of(temp), "new");
      }
    } else {
      EXPECT_EQ(content_of(target), "old");
      EXPECT_TRUE(fsys::is_directory(temp / "inside"));  // not ours: left alone
    }
  }
}

TEST_F(FsTest, MissingParentFolder) {
  const fsys::path target = dir_ / "missing" / "state.json";
  const auto r = write_file_atomic(target, "state.tmp", "x");
  ASSERT_FALSE(r.ok());
  // The text names the temp file, not the target, because creating the temp is the first step that
  // needs the folder.
  EXPECT_EQ(r.error(), "create " + (dir_ / "missing" / "state.tmp").string() +
                           ": No such file or directory (os error 2)");
}

TEST_F(FsTest, RefusesTempNameThatIsNotBesideTheTarget) {
  const fsys::path target = dir_ / "state.json";
  put(target, "old");
  // The temp name must be a plain file name in the target's folder: the empty name, the dot names,
  // the target's own name and names with a slash are refused before the old content is touched.
  for (const char* name : {"", ".", "..", "state.json", "sub/state.tmp", "../state.tmp"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(write_file_atomic(target, name, "new").ok());
    EXPECT_EQ(content_of(target), "old");
  }
}

TEST_F(FsTest, SymlinkAtTempNameIsNotWrittenThrough) {
  const fsys::path victim = dir_ / "victim";
  put(victim, "keep");
  fsys::create_symlink(victim, dir_ / "state.tmp");
  const auto r = write_file_atomic(dir_ / "state.json", "state.tmp", "new");
  // A symbolic link at the temp name makes the write fail, while a hard link there, in the next
  // test, is replaced and the write succeeds.
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(content_of(victim), "keep");
}

TEST_F(FsTest, HardLinkAtTempNameIsNotWrittenThrough) {
  // The temp name as a second name of the target itself, or of another file.
  for (const char* linked : {"state.json", "other"}) {
    SCOPED_TRACE(linked);
    put(dir_ / "state.json", "old state");
    put(dir_ / "other", "other file");
    // After a good round the rename has used up this name and there is nothing to remove. After a
    // failed one, a leftover would make create_hard_link throw.
    fsys::remove(dir_ / "state.tmp");
    fsys::create_hard_link(dir_ / linked, dir_ / "state.tmp");
    // Truncating the existing temp file would destroy the content of its other name, so the write
    // has to start from a new inode.
    ASSERT_TRUE(write_file_atomic(dir_ / "state.json", "state.tmp", "new state").ok());
    EXPECT_EQ(content_of(dir_ / "state.json"), "new state");
    EXPECT_EQ(content_of(dir_ / "other"), "other file");
    EXPECT_FALSE(fsys::exists(dir_ / "state.tmp"));
  }
}

// Runs `write` in a child process whose files may not grow past
// `limit_bytes`, and returns the text it produced.
template <class F>
std::string in_child_with_file_limit(rlim_t limit_bytes, F write) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "no pipe";
  // The limit applies to a whole process, so it is set in a child and the test's own process keeps
  // its own.
  const pid_t pid = ::fork();
  if (pid < 0) return "no child";
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::signal(SIGXFSZ, SIG_IGN);  // else the signal kills the child instead of EFBIG
    struct rlimit limit {};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    // The soft limit alone is lowered; it is the one the kernel enforces. It counts for regular
    // files, so the pipe is not affected.
    limit.rlim_cur = limit_bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const std::string text = write();
    // The result travels to the parent as text through the pipe. The _exit after it keeps the
    // child from returning into the test and from flushing output buffers copied from the parent.
    [[maybe_unused]] auto n = ::write(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // The parent has closed its copy of the write end by now. Otherwise read would never report the
  // end and the loop below would hang.
  std::string text;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  // Waiting comes after reading, so a child with a long text can't block on a full pipe while the
  // parent waits for it. A child killed by a signal counts as not exited.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return "child did not exit";
  return text;
}

// A write that fails part-way (file size limit) reports the write step, and
// neither a partial target nor the temp file is left.
TEST_F(FsTest, WriteFailingPartWayRemovesTemp) {
  const fsys::path target = dir_ / "big.json";
  put(target, "old");
  const std::string text = in_child_with_file_limit(10000, [&] {
    // No OS error is negative, so a -1 in the result would show that the write never set the code.
    int code = -1;
    AtomicWriteOptions options;
    options.os_error = &code;
    const auto r = write_file_atomic(target, "big.tmp", std::string(1 << 20, 'x'), options);
    return (r.ok() ? std::string("succeeded") : r.error()) + " | " + std::to_string(code);
  });
  // The text and the number after the bar must tell the same error: 27 is EFBIG.
  EXPECT_EQ(text, "write " + (dir_ / "big.tmp").string() + ": File too large (os error 27) | 27");
  EXPECT_EQ(content_of(target), "old");
  EXPECT_FALSE(fsys::exists(dir_ / "big.tmp"));
}

// In place: the bytes land in the file itself, an old longer content is cut.
TEST_F(FsTest, InPlaceWriteCreatesAndTruncates) {
  std::string big(3 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  struct Row {
    const char* name;
    std::string before;  // empty: no file
    std::string bytes;
  };
  const Row rows[] = {
      {"new", "", "{\"a\":1}"},
      {"shorter", "a much longer old content", "new"},
      {"empty", "old", ""},
      {"big", "old", big},
  };
  // Each row writes to a file named after it, so the folder must end up with as many entries as
  // there are rows.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fsys::path target = dir_ / row.name;
    if (!row.before.empty()) put(target, row.before);
    const auto written = write_file_in_place(target, row.bytes);
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_EQ(content_of(target), row.bytes);
  }
  // No temp file beside them.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fsys::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, std::size(rows));
}

// Each failure answers the OS text at once; a FIFO without a reader would
// otherwise hold the caller until one came.
TEST_F(FsTest, InPlaceWriteFailuresAnswerTheOsText) {
  fsys::create_directory(dir_ / "folder");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  struct Row {
    fsys::path path;
    const char* text;
  };
  // These texts are the bare OS error, without the step and path that write_file_atomic puts in
  // front.
  const Row rows[] = {
      {dir_ / "missing" / "out.srt", "No such file or directory (os error 2)"},
      {dir_ / "folder", "Is a directory (os error 21)"},
      {dir_ / "fifo", "No such device or address (os error 6)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path.string());
    const auto written = write_file_in_place(row.path, "bytes");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), row.text);
  }
  // The write must not create missing parent folders on its way to the error.
  EXPECT_FALSE(fsys::exists(dir_ / "missing"));
}

// Stopped by the file size limit after a short write: the rest is tried and
// its error reported, with the part that fitted left in the file.
TEST_F(FsTest, InPlaceWriteFailingPartWay) {
  const fsys::path target = dir_ / "big.srt";
  put(target, "old");
  const std::string text = in_child_with_file_limit(10000, [&] {
    const auto r = write_file_in_place(target, std::string(1 << 20, 'x'));
    return r.ok() ? std::string("succeeded") : r.error();
  });
  EXPECT_EQ(text, "File too large (os error 27)");
  // The old content is gone and the first 10000 bytes stay, whereas write_file_atomic under the
  // same limit keeps the old file.
  EXPECT_EQ(content_of(target), std::string(10000, 'x'));
}

// A FIFO with a reader gets every byte, also past the pipe's buffer: the
// writes block again once the file is open.
TEST_F(FsTest, InPlaceWriteIntoFifoWithReader) {
  const fsys::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A blocking open would wait for a writer that does not exist yet. The flag is cleared right
  // after, so that later reads wait for data and do not fail with EAGAIN.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(::fcntl(reader, F_SETFL, ::fcntl(reader, F_GETFL) & ~O_NONBLOCK), 0);
  // Held open until the write is over, so the reader sees no end before it.
  const int holder = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  // With the reader already open, the blocking open of the holder returns at once.
  ASSERT_GE(holder, 0);
  std::string bytes(1 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13);
  std::string written_text = "not run";
  // The writer needs its own thread: 1 MiB does not fit the pipe's default 64 KiB, so it has to
  // wait while this thread reads. Closing the holder at its end lets the read loop finish.
  std::thread writer([&] {
    const auto r = write_file_in_place(fifo, bytes);
    written_text = r.ok() ? "ok" : r.error();
    ::close(holder);
  });
  std::string got;
  char buffer[64 * 1024];
  ssize_t n;
  while ((n = ::read(reader, buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<std::size_t>(n));
  // The join has to come before written_text is read, since the other thread sets it.
  writer.join();
  ::close(reader);
  EXPECT_EQ(written_text, "ok");
  // Compared as a bool, so a failure prints a size and not a megabyte of bytes.
  EXPECT_TRUE(got == bytes) << got.size() << " bytes read";
}

// The program's own files: a link or a FIFO planted there is refused and
// what it leads to keeps every byte; a plain file is cut and rewritten.
TEST_F(FsTest, OwnInPlaceWriteRefusesLinksAndWritesPlainFiles) {
  const fsys::path outside = dir_ / "notes.txt";
  put(outside, "the user's notes");
  fsys::create_symlink(outside, dir_ / "soft.json");
  fsys::create_hard_link(outside, dir_ / "hard.json");
  // If this link were followed, the write would create nowhere.txt; the check after the loop shows
  // that it did not.
  fsys::create_symlink(dir_ / "nowhere.txt", dir_ / "dangling.json");
  ASSERT_EQ(::mkfifo((dir_ / "fifo.json").c_str(), 0600), 0);
  fsys::create_directory(dir_ / "folder.json");
  struct Row {
    const char* name;
    const char* text;
  };
  // The hard link is the one obstacle here that the OS would open without complaint, so its text
  // is the function's own and has no error number.
  const Row refused[] = {
      {"soft.json", "Too many levels of symbolic links (os error 40)"},
      {"dangling.json", "Too many levels of symbolic links (os error 40)"},
      {"hard.json", "not a regular file with one name"},
      {"fifo.json", "No such device or address (os error 6)"},
      {"folder.json", "Is a directory (os error 21)"},
  };
  for (const Row& row : refused) {
    SCOPED_TRACE(row.name);
    const auto written = write_own_file_in_place(dir_ / row.name, "{\"install_id\":\"x\"}");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), row.text);
  }
  // The unchanged notes also show that the hard link was refused before any truncation.
  EXPECT_EQ(content_of(outside), "the user's notes");
  EXPECT_FALSE(fsys::exists(dir_ / "nowhere.txt"));

  put(dir_ / "own.json", "a much longer old content");
  ASSERT_TRUE(write_own_file_in_place(dir_ / "own.json", "new").ok());
  EXPECT_EQ(content_of(dir_ / "own.json"), "new");
  ASSERT_TRUE(write_own_file_in_place(dir_ / "fresh.json", "made").ok());
  EXPECT_EQ(content_of(dir_ / "fresh.json"), "made");
}

// Damaged copies: five names, none overwritten while one is free, then the
// one written longest ago.
TEST_F(FsTest, BadCopiesKeepEarlierOnesAndReplaceTheOldest) {
  const fsys::path file = dir_ / "settings.json";
  const auto paths = bad_copy_paths(file);
  ASSERT_EQ(paths.size(), kBadCopies);
  // The first copy has no number and the later ones count from 2, so index 4 is bad-5.
  EXPECT_EQ(paths[0], dir_ / "settings.bad.json");
  EXPECT_EQ(paths[1], dir_ / "settings.bad-2.json");
  EXPECT_EQ(paths[4], dir_ / "settings.bad-5.json");
  const auto set_mtime = [](const fsys::path& p, std::time_t seconds) {
    // The first time is the access time and the second the modification time; both are set alike.
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  for (std::size_t i = 0; i < kBadCopies; ++i) {
    auto kept = keep_bad_copy(file, "damaged " + std::to_string(i));
    ASSERT_TRUE(kept.ok()) << kept.error();
    EXPECT_EQ(*kept, paths[i]);
    // Copies written in quick succession could share a time stamp, so each gets its own second,
    // from 1000000 upwards in order of writing.
    set_mtime(*kept, static_cast<std::time_t>(1000000 + i));
  }
  for (std::size_t i = 0; i < kBadCopies; ++i) EXPECT_EQ(content_of(paths[i]), "damaged " + std::to_string(i));
  // All taken: the oldest goes first, whichever name it has.
  set_mtime(paths[0], 2000000);
  auto sixth = keep_bad_copy(file, "sixth");
  ASSERT_TRUE(sixth.ok());
  EXPECT_EQ(*sixth, paths[1]);
  EXPECT_EQ(content_of(paths[1]), "sixth");
  EXPECT_EQ(content_of(paths[0]), "damaged 0");
  struct stat st {};
  ASSERT_EQ(::stat(paths[1].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fsys::directory_iterator(dir_)) ++entries;
  // settings.json itself was never created, so the folder holds the copies and no leftover temp
  // file.
  EXPECT_EQ(entries, kBadCopies);
}

TEST_F(FsTest, ReadFileRefusesWhatIsNotARegularFile) {
  const auto missing = read_file(dir_ / "nothing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  const auto folder = read_file(dir_);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "Is a directory (os error 21)");

  // Without a writer a blocking open of a FIFO would never return.
  const fsys::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto from_fifo = read_file(fifo);
  ASSERT_FALSE(from_fifo.ok());
  // The FIFO opens without an error, so this refusal has its own text and no error number.
  EXPECT_EQ(from_fifo.error(), "not a regular file");
}

TEST_F(FsTest, WriteRefusesFifoAtTempName) {
  ASSERT_EQ(::mkfifo((dir_ / "state.tmp").c_str(), 0600), 0);
  const auto r = write_file_atomic(dir_ / "state.json", "state.tmp", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), StartsWith("create "));
}

// Callers show the OS error of the failed step without the paths; the number
// matches the one in the text.
TEST_F(FsTest, FailedStepHandsBackItsErrno) {
  // One state of the folder before the write, and the errno it must lead to, with 0 for success.
  // The lambdas capture nothing, which lets them convert to the plain function pointer.
  struct Case {
    const char* name;
    const char* temp;
    void (*arrange)(const fsys::path& folder);
    int expected;
  };
  const Case cases[] = {
      {"written", "state.tmp", [](const fsys::path&) {}, 0},
      {"missing parent", "state.tmp", [](const fsys::path& f) { fsys::remove_all(f); }, ENOENT},
      {"folder at target", "state.tmp",
       [](const fsys::path& f) { fsys::create_directories(f / "state.json" / "inside"); }, EISDIR},
      {"folder at temp name", "state.tmp",
       [](const fsys::path& f) { fsys::create_directories(f / "state.tmp"); }, EISDIR},
      {"link at temp name", "state.tmp",
       [](const fsys::path& f) { fsys::create_symlink(f / "elsewhere", f / "state.tmp"); }, ELOOP},
      {"fifo at temp name", "state.tmp",
       [](const fsys::path& f) { ASSERT_EQ(::mkfifo((f / "state.tmp").c_str(), 0600), 0); }, ENXIO},
      {"temp name is the target", "state.json", [](const fsys::path&) {}, EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fsys::path folder = dir_ / c.name;
    fsys::create_directory(folder);
    // Runs after the folder exists, so the missing parent case can remove it again.
    c.arrange(folder);
    // Starting from -1 shows that a successful write sets the code to 0 and does not merely leave
    // it alone.
    int code = -1;
    AtomicWriteOptions options;
    options.os_error = &code;
    const auto r = write_file_atomic(folder / "state.json", c.temp, "new", options);
    EXPECT_EQ(r.ok(), c.expected == 0);
    EXPECT_EQ(code, c.expected);
    // EINVAL stands for a temp name that is refused; its text is not compared with the OS text.
    if (!r.ok() && c.expected != EINVAL) {
      EXPECT_THAT(r.error(), HasSubstr(os_error_text(c.expected)));
    }
  }
}

TEST(TempFileName, LastExtensionBecomesTmp) {
  const std::pair<const char*, const char*> cases[] = {
      {"/data/window-jobs.json", "window-jobs.tmp"},
      {"/data/results/job_1f.json", "job_1f.tmp"},
      {"out/abcdefgh.status.json", "abcdefgh.status.tmp"},
      {"plain", "plain.tmp"},
      {"/data/.hidden", ".hidden.tmp"},
  };
  // The folder is dropped, so the result can be given straight to write_file_atomic as a temp
  // name. The last extension alone is replaced, and the leading dot of .hidden does not start one.
  for (const auto& [target, temp] : cases) EXPECT_EQ(temp_file_name(target), temp) << target;
}

TEST_F(FsTest, BeforeRenameSeesTheCompleteTempBesideTheOldTarget) {
  put(dir_ / "state.json", "old");
  // Filled inside the callback and checked after the write; they would stay empty if the callback
  // never ran.
  std::string temp_then;
  std::string target_then;
  AtomicWriteOptions options;
  // Called between the last write to the temp file and the rename, the moment when both the new
  // and the old content can be read.
  options.before_rename = [&](const fsys::path& temp, const fsys::path& target) {
    EXPECT_EQ(temp, dir_ / "state.7.tmp");
    temp_then = content_of(temp);
    target_then = content_of(target);
  };
  ASSERT_TRUE(write_file_atomic(dir_ / "state.json", "state.7.tmp", "new", options).ok());
  EXPECT_EQ(temp_then, "new");
  EXPECT_EQ(target_then, "old");
  EXPECT_EQ(content_of(dir_ / "state.json"), "new");
}

TEST_F(FsTest, BoundedReadTakesUpToTheLimitAndRefusesMore) {
  put(dir_ / "ten", "0123456789");
  struct Case {
    std::size_t limit;
    bool too_large;
  };
  // The file has 10 bytes and the limit is inclusive: 10 and 11 are enough, 9 and 0 are not.
  for (const Case c : {Case{10, false}, Case{11, false}, Case{9, true}, Case{0, true}}) {
    SCOPED_TRACE(c.limit);
    const auto r = read_file_at_most(dir_ / "ten", c.limit);
    if (c.too_large) {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().too_large);
      EXPECT_EQ(r.error().text, "larger than " + std::to_string(c.limit) + " bytes");
    } else {
      ASSERT_TRUE(r.ok()) << r.error().text;
      EXPECT_EQ(*r, "0123456789");
    }
  }
  put(dir_ / "empty", "");
  // An empty file fits a limit of zero, so zero does not mean that everything is refused.
  EXPECT_EQ(read_file_at_most(dir_ / "empty", 0).value(), "");

  // Unreadable is not too large, and keeps read_file's texts.
  const auto folder = read_file_at_most(dir_, 100);
  ASSERT_FALSE(folder.ok());
  EXPECT_FALSE(folder.error().too_large);
  EXPECT_EQ(folder.error().text, "Is a directory (os error 21)");
}

TEST_F(FsTest, FileAgeCountsFromTheLastWriteAndSaturates) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  const fsys::path file = dir_ / "aged";
  put(file, "x");
  fsys::create_symlink(file, dir_ / "link");
  // With flags 0 the time is set on the file a link leads to; AT_SYMLINK_NOFOLLOW sets it on the
  // link itself.
  const auto set_time = [&](const fsys::path& path, std::int64_t sec, long nsec, int flags) {
    struct timespec times[2] = {{static_cast<time_t>(sec), nsec}, {static_cast<time_t>(sec), nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, flags), 0);
  };
  const std::chrono::system_clock::time_point now{seconds(1700000000) + nanoseconds(250)};

  set_time(file, 1700000000 - 60, 500, 0);
  // The file's time is 1699999940 s and 500 ns, now is 1700000000 s and 250 ns, so the age is 250
  // ns short of a minute.
  EXPECT_EQ(file_age(file, now, true), seconds(60) - nanoseconds(250));
  set_time(file, 1700000000 + 3600, 0, 0);  // written in the future
  EXPECT_EQ(file_age(file, now, true), nanoseconds::zero());
  // 2^32 seconds lies in 2106, beyond what 32 bits can count; it is still in the future and gives
  // zero.
  set_time(file, std::int64_t{1} << 32, 0, 0);
  EXPECT_EQ(file_age(file, now, true), nanoseconds::zero());
  // 1901 to 2262 is more nanoseconds than the count holds.
  set_time(file, -(std::int64_t{1} << 31), 0, 0);
  // The plain difference would overflow the signed 64-bit count, so the age stops at the largest
  // value.
  EXPECT_EQ(file_age(file, std::chrono::system_clock::time_point::max(), true), nanoseconds::max());

  // The link's own time unless it is followed.
  set_time(file, 1700000000 - 10, 250, 0);
  // The link is made 20 seconds old and its target 10, so the two answers show which time was
  // read.
  set_time(dir_ / "link", 1700000000 - 20, 250, AT_SYMLINK_NOFOLLOW);
  EXPECT_EQ(file_age(dir_ / "link", now, true), seconds(10));
  EXPECT_EQ(file_age(dir_ / "link", now, false), seconds(20));
  EXPECT_FALSE(file_age(dir_ / "nothing", now, true).has_value());
}

TEST(OsErrorText, StrerrorTextAndNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(ENOSPC), "No space left on device (os error 28)");
  // 9999 is no known error number; the text then comes from the C library's fallback.
  EXPECT_EQ(os_error_text(9999), "Unknown error 9999 (os error 9999)");
}

TEST(DisplayPath, InvalidBytesBecomeReplacementCharacters) {
  EXPECT_EQ(display_path("/data/caf\xC3\xA9.wav"), "/data/caf\xC3\xA9.wav");
  // The literal is split because the b is a hex digit and would otherwise become part of the \xFF
  // escape. The single invalid byte turns into the three UTF-8 bytes of U+FFFD, while the valid
  // two-byte letter above passes unchanged.
  EXPECT_EQ(display_path("/data/a\xFF" "b.wav"), "/data/a\xEF\xBF\xBD" "b.wav");
}

}  // namespace
}  // namespace orvek
