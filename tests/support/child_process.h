#pragma once
// A child program run by the tests: a command with environment changes, its
// standard error kept in a file, killed if a test leaves it running.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace orvek::testing {

struct ChildEnv {
  std::vector<std::string> set;    // NAME=VALUE, put before the inherited ones
  std::vector<std::string> unset;  // NAMEs left out
};

class Child {
 public:
  Child(std::vector<std::string> command, const ChildEnv& env, std::filesystem::path stderr_file)
      : stderr_file_(std::move(stderr_file)) {
    std::vector<char*> argv;
    for (auto& a : command) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> entries = env.set;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      bool drop = false;
      for (const auto& u : env.unset) drop = drop || u == name;
      for (const auto& s : env.set) drop = drop || s.substr(0, s.find('=')) == name;
      if (!drop) entries.push_back(entry);
    }
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int err = ::open(stderr_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err < 0) return;
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls between fork and exec.
      ::dup2(err, STDERR_FILENO);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(err);
    if (pid > 0) pid_ = pid;
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // The exit code (128 + signal for a signalled end); none while it runs
  // and `block` is false.
  std::optional<int> exit_code(bool block = true) {
    if (status_) return status_;
    if (pid_ <= 0) return -1;
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (got != pid_) return std::nullopt;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }

  std::string stderr_text() const {
    std::ifstream in(stderr_file_, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  std::filesystem::path stderr_file_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace orvek::testing
