/*
 * Runs real shell commands to check both ways of starting a program. run_captured waits for the
 * end and returns both outputs with the exit code; spawn_piped hands back a child whose pipes the
 * caller takes, drains and closes before or while waiting. Both report a failed start as the
 * system's error text, and an end by signal is an error, not an exit code.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "base/fs.h"
#include "platform/process.h"
#include "tests/support/test_files.h"

namespace orvek::platform {
namespace {

// Reads until the other side closes and then closes fd, so the caller gives up the descriptor. A
// read interrupted by a signal is retried; another error ends the loop with what has arrived so
// far.
std::string drain(int fd) {
  std::string out;
  char buffer[8192];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST(RunCaptured, BothOutputsWholeAndTheExitCode) {
  // Standard error is filled first: a reader that waits on standard output
  // alone would never see the end.
  auto r = run_captured({"/bin/sh", "-c",
                         "head -c 1048576 /dev/zero | tr '\\0' e >&2; head -c 1048576 /dev/zero | tr '\\0' o; "
                         "exit 3"});
  ASSERT_TRUE(r.ok()) << r.error();
  // A non-zero exit code is still a successful result; the caller has to look at it.
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out, std::string(1u << 20, 'o'));
  EXPECT_EQ(r->err, std::string(1u << 20, 'e'));
}

TEST(RunCaptured, InputIsEmptyAndBytesComeBackUnchanged) {
  // cat returns at once only if standard input is empty. The rest prints bytes that are not valid
  // UTF-8 and a zero byte, hence the explicit length 5 in the comparison.
  auto r = run_captured({"/bin/sh", "-c", "cat; printf '\\377\\376a\\0b'; printf '\\300' >&2"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out, std::string("\xff\xfe" "a\0b", 5));
  EXPECT_EQ(r->err, "\xc0");
}

TEST(RunCaptured, FailuresAsTable) {
  testing::TempDir dir;
  const struct {
    std::vector<std::string> argv;
    std::string error;
  } rows[] = {
      {{(dir / "missing").string()}, os_error_text(ENOENT)},
      // Root too: a folder is never a program.
      {{dir.path().string()}, os_error_text(EACCES)},
      {{}, os_error_text(ENOENT)},
      {{"/bin/sh", "-c", "kill -TERM $$"}, "the program was ended by signal 15 (Terminated)"},
      {{"/bin/sh", "-c", "kill -KILL $$"}, "the program was ended by signal 9 (Killed)"},
  };
  for (const auto& row : rows) {
    auto r = run_captured(row.argv);
    // An empty argv has no last element, so it must not reach back().
    ASSERT_FALSE(r.ok()) << (row.argv.empty() ? "(empty)" : row.argv.back());
    EXPECT_EQ(r.error(), row.error);
  }
}

TEST(RunCaptured, NoOtherDescriptorReachesTheChild) {
  testing::TempDir dir;
  // Opened without close-on-exec on purpose.
  const int leaky = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  // The folder must not land on 0, 1 or 2, numbers the child has anyway, or a leak could go
  // unnoticed.
  ASSERT_GE(leaky, 3);
  auto r = run_captured({"/bin/sh", "-c", "ls /proc/self/fd"});
  ::close(leaky);
  ASSERT_TRUE(r.ok()) << r.error();
  // 0, 1, 2 and the folder ls itself reads.
  EXPECT_EQ(r->out, "0\n1\n2\n3\n");
}

TEST(SpawnPiped, RunsInItsFolderWithBothPipes) {
  testing::TempDir dir;
  const auto folder = dir / "work \xE1\x88\xB0";
  std::filesystem::create_directory(folder);
  ::setenv("ORVEK_SPAWN_TEST", "inherited", 1);
  auto child = spawn_piped({"/bin/sh", "-c", "pwd; echo \"$ORVEK_SPAWN_TEST\" >&2; exit 7"}, folder);
  ASSERT_TRUE(child.ok()) << child.error();
  std::string err;
  // Standard error is drained on its own thread while this one drains standard output, so the
  // child cannot block on a full pipe. The descriptor is taken here, before the thread starts, and
  // err is not read until after the join.
  std::thread reader([&, fd = (*child)->take_stderr()] { err = drain(fd); });
  const std::string out = drain((*child)->take_stdout());
  reader.join();
  EXPECT_EQ(out, folder.string() + "\n");
  EXPECT_EQ(err, "inherited\n");
  auto code = (*child)->wait();
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(*code, 7);
  // Taking a pipe hands over its ownership, so a second request gets -1.
  EXPECT_EQ((*child)->take_stdout(), -1);
  // Waiting again gives the same answer; a kill after the end is nothing.
  (*child)->kill();
  EXPECT_EQ((*child)->wait().value_or(-1), 7);
}

TEST(SpawnPiped, KillEndsAChildThatIgnoresTerm) {
  // The child says it is ready once SIGTERM is ignored, then waits forever.
  auto child = spawn_piped({"/bin/sh", "-c", "trap '' TERM; echo ready; exec sleep 1000000"}, {});
  ASSERT_TRUE(child.ok()) << child.error();
  const int out = (*child)->take_stdout();
  char ready[6] = {};
  // Blocks until the six bytes of "ready" and its newline arrive, so SIGTERM cannot come before
  // the trap is set. An ignored signal stays ignored across exec, so sleep ignores it too.
  ASSERT_EQ(::read(out, ready, 6), 6);
  ::kill((*child)->pid(), SIGTERM);
  // kill comes from a second thread while this one may already be in wait, so the two must work
  // side by side.
  std::thread killer([&] { (*child)->kill(); });
  auto code = (*child)->wait();
  killer.join();
  ::close(out);
  ASSERT_FALSE(code.ok());
  // Signal 9 and not 15 in the text shows that the child outlived the SIGTERM.
  EXPECT_EQ(code.error(), "the program was ended by signal 9 (Killed)");
}

TEST(SpawnPiped, MissingProgramOrFolder) {
  testing::TempDir dir;
  auto missing = spawn_piped({(dir / "nothing").string()}, dir.path());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), os_error_text(ENOENT));
  // /bin/true exists, so the error comes from the folder. Both failures are reported by
  // spawn_piped itself, not by a later wait.
  auto no_folder = spawn_piped({"/bin/true"}, dir / "no such folder");
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(no_folder.error(), os_error_text(ENOENT));
}

}  // namespace
}  // namespace orvek::platform
