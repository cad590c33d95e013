/*
 * Runs child programs through posix_spawn with their output on pipes, and can raise the open-file
 * limit. run_captured waits for the end and returns the exit code with all output; spawn_piped
 * returns a PipedChild, whose pipe ends the caller may take and which one thread can kill while
 * another waits. A PipedChild that goes away kills and reaps a child not yet waited for, so that
 * no zombie stays behind.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fs.h"

extern char** environ;

namespace orvek::platform {

namespace {

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  int release_read() {
    const int fd = read;
    read = -1;
    return fd;
  }
};

Status<std::string> make_pipe(Pipe& p) {
  int fds[2];
  // O_CLOEXEC keeps these ends out of other programs started meanwhile; a write end held there
  // would delay the end of file the reader waits for.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  p.read = fds[0];
  p.write = fds[1];
  return Ok{};
}

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

std::string signal_text(int sig) {
  const char* name = ::strsignal(sig);
  return "the program was ended by signal " + std::to_string(sig) + (name ? std::string(" (") + name + ")" : "");
}

// Any exit code, zero or not, is a value here; an end by signal is an error.
Result<int> exit_result(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return fail(signal_text(WTERMSIG(status)));
  return fail(std::string("the program ended in an unknown way"));
}

// Spawns with stdout and stderr on the pipes' write ends; every other
// descriptor from 3 up is closed in the child, whatever its flags.
Result<pid_t> spawn(const std::vector<std::string>& argv, FileActions& fa, Pipe& out, Pipe& err) {
  if (argv.empty() || argv[0].empty()) return fail(os_error_text(ENOENT));
  // The dup2 steps must come before the closefrom, which closes the child's copies of the pipe
  // descriptors; 1 and 2 carry no close-on-exec flag and survive.
  posix_spawn_file_actions_adddup2(&fa.actions, out.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa.actions, err.write, STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling, whatever we ignore.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  // The signal mask passes through exec as well, so signals blocked here would stay blocked in the
  // child.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  // posix_spawn returns the error code instead of setting errno, and takes argv[0] as a path,
  // without a PATH search.
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &fa.actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(os_error_text(rc));
  ::close(out.write);
  // While the parent holds a write end, its reads never meet the end of file. The -1 keeps ~Pipe
  // from closing the number again.
  out.write = -1;
  ::close(err.write);
  err.write = -1;
  return pid;
}

Result<int> wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(os_error_text(errno));
  }
  return exit_result(status);
}

}  // namespace

Result<Captured> run_captured(const std::vector<std::string>& argv) {
  Pipe out, err;
  if (auto s = make_pipe(out); !s) return fail(s.error());
  if (auto s = make_pipe(err); !s) return fail(s.error());
  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  auto pid = spawn(argv, fa, out, err);
  if (!pid) return fail(pid.error());

  // Both pipes drained together: a child filling one while we block on the
  // other would never end.
  Captured captured;
  pollfd fds[2] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
  std::string* sinks[2] = {&captured.out, &captured.err};
  int open = 2;
  std::string read_error;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      read_error = os_error_text(errno);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not just POLLIN: a closed write end may show as POLLHUP alone, and the
      // read then gives 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[64 * 1024];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll passes over negative descriptors, so this pipe is no longer watched; ~Pipe still
        // closes the real one.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  auto code = wait_for(*pid);
  if (!code) return fail(code.error());
  if (!read_error.empty()) return fail(read_error);
  captured.exit_code = *code;
  return captured;
}

PipedChild::PipedChild(pid_t pid, int out_fd, int err_fd) : pid_(pid), out_fd_(out_fd), err_fd_(err_fd) {}

PipedChild::~PipedChild() {
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
  bool reaped;
  {
    // The lock ends with this block, because kill and wait take the same mutex.
    std::lock_guard lock(mutex_);
    reaped = reaped_;
  }
  if (!reaped) {
    kill();
    (void)wait();
  }
}

// The caller must close the descriptor from here on; a second call gives -1.
int PipedChild::take_stdout() {
  const int fd = out_fd_;
  out_fd_ = -1;
  return fd;
}

int PipedChild::take_stderr() {
  const int fd = err_fd_;
  err_fd_ = -1;
  return fd;
}

void PipedChild::kill() {
  // Under the lock the child is not yet reaped, so its pid is still ours.
  std::lock_guard lock(mutex_);
  if (!reaped_) ::kill(pid_, SIGKILL);
}

Result<int> PipedChild::wait() {
  {
    std::lock_guard lock(mutex_);
    if (reaped_) return status_;
  }
  // Waits without reaping, so that `kill` never hits a reused pid.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) return fail(os_error_text(errno));
  }
  std::lock_guard lock(mutex_);
  // Checked again, as another waiter may have reaped the child since the first look. It has
  // already ended, so waitpid has nothing to wait for under the lock.
  if (!reaped_) {
    int status = 0;
    int got;
    while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    status_ = got < 0 ? Result<int>(fail(os_error_text(errno))) : exit_result(status);
    signalled_ = got >= 0 && WIFSIGNALED(status);
    // From here on kill does nothing and wait returns the stored result, since the pid may soon
    // belong to another process.
    reaped_ = true;
  }
  return status_;
}

bool PipedChild::ended_by_signal() {
  std::lock_guard lock(mutex_);
  return signalled_;
}

Result<std::unique_ptr<PipedChild>> spawn_piped(const std::vector<std::string>& argv,
                                                const std::filesystem::path& working_folder) {
  Pipe out, err;
  if (auto s = make_pipe(out); !s) return fail(s.error());
  if (auto s = make_pipe(err); !s) return fail(s.error());
  FileActions fa;
  // The folder changes in the child only, before the exec, so a relative argv[0] is looked up from
  // there.
  if (!working_folder.empty()) posix_spawn_file_actions_addchdir_np(&fa.actions, working_folder.c_str());
  auto pid = spawn(argv, fa, out, err);
  if (!pid) return fail(pid.error());
  return std::make_unique<PipedChild>(*pid, out.release_read(), err.release_read());
}

// Lifts the soft limit to the hard one, which needs no privilege, and returns the limit in force,
// or 0 if it cannot be read. A soft 1024 under a hard 4096 gives 4096, or 1024 if the change is
// refused.
std::uint64_t raise_open_file_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    struct rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace orvek::platform
