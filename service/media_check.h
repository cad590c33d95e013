#pragma once
// Checks of the media paths a job names, off the caller's thread. A stat()
// of a file on a network share waits for as long as the share is stalled,
// so no event loop and no queue of requests may make that call itself.
//
// Checks are grouped by the file system the path names (the longest mount
// point that is a prefix of it): a check waits only behind checks of its own
// file system, which would wait anyway when that file system hangs. Each
// group has a few threads at most, and all groups together a bounded number.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvek {

// Absolute, present (links followed) and a regular file; the file is not
// opened. May wait on the file system.
bool is_readable_media_path(const std::string& path);

// The mount point under which `path` lies, as the mount table names it (no
// file system is touched); "/" when none matches.
std::string mount_point_of(const std::string& path);

class MediaChecker {
 public:
  struct Options {
    std::function<bool(const std::string&)> probe = is_readable_media_path;
    std::function<std::string(const std::string&)> group_of = mount_point_of;
    std::size_t threads_per_group = 4;
    std::size_t max_threads = 32;
  };

  // The index of the first path that is not a readable media file, or none.
  using Done = std::function<void(std::optional<std::size_t> first_unreadable)>;

  MediaChecker() : MediaChecker(Options{}) {}
  explicit MediaChecker(Options options);
  ~MediaChecker();  // stops
  MediaChecker(const MediaChecker&) = delete;
  MediaChecker& operator=(const MediaChecker&) = delete;

  // Checks the paths one after another; `done` is called once, on one of the
  // checker's threads and without its lock, when a path fails or all passed.
  // After `stop` it is never called.
  void check(std::vector<std::string> paths, Done done);

  // Drops every check not yet answered (their callbacks are destroyed on
  // this thread), waits for callbacks under way, and ends the threads: the
  // idle ones are joined; one still inside a file system call cannot be
  // waited for, so it is left to end by itself when the call returns, and
  // touches nothing but the checker's shared core after this.
  void stop();

  // Threads started and not yet ended or left (for tests).
  std::size_t thread_count() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace orvek
