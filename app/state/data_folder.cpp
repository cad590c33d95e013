/*
 * Notices when the data folder's path stops naming the folder this process opened. The path and
 * open descriptor are registered together, and each check compares them by device and inode; the
 * first mismatch sets a flag that is never cleared and runs the handler.
 */
#include "app/state/data_folder.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <utility>

namespace orvek {
namespace {

struct Owned {
  std::mutex mutex;
  std::string path;
  int fd = -1;
  std::function<void()> handler;
};

Owned& owned() {
  static Owned* o = new Owned;  // never destroyed: threads ask until the process ends
  return *o;
}

std::atomic<bool> g_lost{false};

}  // namespace

void own_data_folder(const std::filesystem::path& path, int fd) {
  std::lock_guard lock(owned().mutex);
  owned().path = path.string();
  owned().fd = fd;
}

void on_data_folder_lost(std::function<void()> handler) {
  std::lock_guard lock(owned().mutex);
  owned().handler = std::move(handler);
}

bool data_folder_lost() { return g_lost.load(); }

bool check_data_folder() {
  if (g_lost.load()) return false;
  std::function<void()> handler;
  {
    std::lock_guard lock(owned().mutex);
    // With no folder registered there is nothing to compare, so the check passes.
    if (owned().fd < 0) return true;
    struct stat locked {};
    struct stat named {};
    if (::fstat(owned().fd, &locked) != 0) return true;
    if (::stat(owned().path.c_str(), &named) == 0) {
      if (named.st_dev == locked.st_dev && named.st_ino == locked.st_ino) return true;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      return true;  // cannot tell (a passing I/O error): not taken for a move
    }
    if (g_lost.exchange(true)) return false;
    handler = owned().handler;
  }
  // Runs after the mutex is released, so a handler that calls back into these functions does not
  // deadlock.
  if (handler) handler();
  return false;
}

}  // namespace orvek
