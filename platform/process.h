#pragma once
// Child processes on posix_spawn. No descriptor of ours reaches a child but
// the ones given to it; a program that cannot start fails with the OS error
// text of its errno; a child ended by a signal is a failure naming it.

#include <sys/types.h>

#include <cstdint>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"

namespace orvek::platform {

struct Captured {
  int exit_code = 0;
  std::string out;  // bytes as written
  std::string err;
};

// Runs argv[0] (a path, not looked up on PATH) with standard input from
// /dev/null, drains both outputs and waits for it.
Result<Captured> run_captured(const std::vector<std::string>& argv);

// A running child whose standard output and error are pipes to the caller.
class PipedChild {
 public:
  PipedChild(pid_t pid, int out_fd, int err_fd);
  // A child never waited for is killed and reaped here.
  ~PipedChild();
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  pid_t pid() const { return pid_; }
  // The read ends; the taker owns and closes each (-1 once taken).
  int take_stdout();
  int take_stderr();
  // SIGKILL, from any thread; nothing once the child has been reaped.
  void kill();
  // Waits for this child only; its exit code, or a failure naming the
  // signal that ended it.
  Result<int> wait();
  // True once `wait` has seen the child end by a signal.
  bool ended_by_signal();

 private:
  pid_t pid_;
  int out_fd_;
  int err_fd_;
  std::mutex mutex_;
  bool reaped_ = false;
  bool signalled_ = false;
  Result<int> status_ = 0;
};

// Raises the soft limit of open descriptors to the hard limit, as servers
// and desktop programs do: the usual soft limit of 1,024 is easily reached
// by media, connections and the toolkit's own pipes. Returns the soft limit
// now in force (0 when it cannot be read).
std::uint64_t raise_open_file_limit();

// Runs argv[0] in `working_folder` with our standard input and environment.
Result<std::unique_ptr<PipedChild>> spawn_piped(const std::vector<std::string>& argv,
                                                const std::filesystem::path& working_folder);

}  // namespace orvek::platform
