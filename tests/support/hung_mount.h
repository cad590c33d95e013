#pragma once
// A file system that never answers, standing in for a stalled network
// share: a FUSE mount whose requests nobody reads. Any lookup under it
// (stat, open) waits in the kernel until the mount is aborted, and then
// fails with ENOTCONN. Needs /dev/fuse and the right to mount (root here);
// where either is missing, `ok()` is false and `why()` says so, for
// GTEST_SKIP.
//
// The mount is aborted (its descriptor closed) and lazily unmounted when
// the object goes, on every way out of a test, so no wait outlives it. The
// mount point itself is never looked at while mounted: its attributes are
// asked of the file system too.

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace orvek::testing {

class HungMount {
 public:
  HungMount() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvek-hung-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      why_ = std::string("cannot make a mount point: ") + std::strerror(errno);
      return;
    }
    dir_ = pattern;
    fd_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
      why_ = std::string("cannot open /dev/fuse: ") + std::strerror(errno);
      ::rmdir(dir_.c_str());
      return;
    }
    const std::string options =
        "fd=" + std::to_string(fd_) + ",rootmode=40000,user_id=" + std::to_string(::getuid()) +
        ",group_id=" + std::to_string(::getgid());
    if (::mount("orvek-hung", dir_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      why_ = std::string("cannot mount a FUSE file system: ") + std::strerror(errno);
      ::close(fd_);
      fd_ = -1;
      ::rmdir(dir_.c_str());
      return;
    }
    mounted_ = true;
  }
  ~HungMount() {
    release();
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  HungMount(const HungMount&) = delete;
  HungMount& operator=(const HungMount&) = delete;

  bool ok() const { return mounted_; }
  const std::string& why() const { return why_; }

  // A path under the mount: looking it up waits until `release`.
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Threads of process `pid` (0: this one) that wait in the kernel for a
  // FUSE file system to answer: a test waits for this to see that a lookup
  // under the mount is under way.
  static std::size_t waiting_threads(pid_t pid = 0) {
    const std::filesystem::path tasks =
        std::filesystem::path("/proc") / (pid == 0 ? std::string("self") : std::to_string(pid)) / "task";
    std::size_t n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
      std::ifstream wchan(it->path() / "wchan");
      std::string where;
      std::getline(wchan, where);
      if (where.rfind("fuse_", 0) == 0 || where == "request_wait_answer") ++n;
    }
    return n;
  }

  // The share comes back as a dead one: every waiting and later lookup
  // fails with ENOTCONN. Idempotent.
  void release() {
    if (fd_ >= 0) {
      ::close(fd_);  // the last descriptor: the connection is aborted
      fd_ = -1;
    }
    if (mounted_) {
      ::umount2(dir_.c_str(), MNT_DETACH);
      mounted_ = false;
    }
  }

 private:
  std::filesystem::path dir_;
  int fd_ = -1;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace orvek::testing
