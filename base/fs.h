#pragma once
// File helpers shared by every state file.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <sys/stat.h>
#include <sys/types.h>

#include "base/result.h"

namespace orvek {

// One version of a file, told from another without reading it: an atomic
// write gives a new inode, a write in place a new size or modification time.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_seconds = 0;
  std::int64_t mtime_nanoseconds = 0;

  bool operator==(const FileStamp&) const = default;
};
FileStamp file_stamp(const struct stat& info);
// Links followed; none when the path cannot be read.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

struct AtomicWriteOptions {
  mode_t mode = 0644;               // permission bits of a newly created file
  bool keep_temp_on_failure = false;
  // Remove a regular file left at the temp name and create the temp anew
  // (O_EXCL), for files that hold a secret: a reused leftover keeps its
  // owner, and any hard link to it would be written through.
  bool fresh_temp = false;
  // Skip both fsync calls: for a file rewritten every few seconds that no one
  // needs after a crash. The rename still keeps readers from partial files.
  bool no_sync = false;
  // When set, receives the errno of the failed step (0 on success), so
  // callers can show the OS error without the paths. A temp name that is not
  // usable gives EINVAL; something other than a regular file there, EEXIST.
  int* os_error = nullptr;
  // When set, receives the stamp of the new content (a rename keeps it), so a
  // caller can later tell whether the target is still what it wrote.
  FileStamp* written = nullptr;
  // Called with the temp and target paths once the temp file is complete and
  // synced, just before the rename (test seams sit here).
  std::function<void(const std::filesystem::path& temp, const std::filesystem::path& target)>
      before_rename = nullptr;
};

// Replaces `target` with `content` in one step: writes `temp_name` in the
// target's folder, fsyncs it, renames it over the target, then fsyncs the folder.
//
// Promises: a crash of this program at any moment leaves the target either
// with its old content or with the complete new content, never partial. After
// a successful return the new content survives a system crash too. A system
// crash before the return may leave the old content, or (on file systems that
// reorder metadata) the temporary file beside it; it never leaves a truncated
// target. Not promised: safety against two writers using the same temp name.
// On failure the temporary file is removed unless keep_temp_on_failure.
// The error text names the failed step and the OS error. `temp_name` must be a
// plain file name other than the target's own; a symbolic link, FIFO or folder
// at the temp name makes the write fail (and is left alone). A temp file left
// by an earlier write is reused with its permission bits narrowed to `mode`.
Status<std::string> write_file_atomic(const std::filesystem::path& target,
                                      std::string_view temp_name, std::string_view content,
                                      const AtomicWriteOptions& options = {});

// The usual temp name of `target`: its file name with the last extension
// replaced by "tmp" ("jobs.json" gives "jobs.tmp", "notes" gives "notes.tmp").
std::string temp_file_name(const std::filesystem::path& target);

// Creates `path` and every missing folder above it with permission bits
// `mode` (narrowed by the umask); folders that exist are left as they are.
// Fails when something other than a folder is in the way.
Status<std::string> create_folders(const std::filesystem::path& path, mode_t mode = 0755);

// Opens `path` (O_NONBLOCK and O_CLOEXEC added) and returns the descriptor
// only when it is a regular file; `info`, when given, receives its fstat. A
// FIFO, device or socket at the path gives "not a regular file" and is left
// as it is.
Result<int> open_regular_file(const std::filesystem::path& path, int flags, unsigned mode = 0,
                              struct stat* info = nullptr);

// Whole-file read; the error is the OS error text. Only regular files are
// read: a folder gives "Is a directory (os error 21)", anything else that is
// not a regular file (FIFO, device, socket) "not a regular file", at once.
// `stamp`, when given, receives the stamp of the file read, taken as it was
// opened.
Result<std::string> read_file(const std::filesystem::path& path, FileStamp* stamp = nullptr);

// A read limited to `max_bytes`. A file larger than that (announced, or
// grown while it is read) gives `too_large`, never a partial content.
struct BoundedReadError {
  bool too_large = false;
  std::string text;  // as read_file gives it; "larger than N bytes" when too large
};
Result<std::string, BoundedReadError> read_file_at_most(const std::filesystem::path& path,
                                                        std::size_t max_bytes, FileStamp* stamp = nullptr);

// How long before `now` the file at `path` (the link itself unless
// `follow_links`) was last written: a time in the future gives 0, a time too
// far in the past to count in nanoseconds gives the largest age. None when
// the path cannot be read.
std::optional<std::chrono::nanoseconds> file_age(const std::filesystem::path& path,
                                                 std::chrono::system_clock::time_point now,
                                                 bool follow_links);

// Writes all of `bytes` to `fd`, going on after short writes and EINTR.
// False with errno set when a write fails.
bool write_all(int fd, std::string_view bytes);

// Creates `path` or truncates it, then writes `bytes` straight into it: no
// temporary file, so a failure may leave it empty or partly written. The
// open does not block (a FIFO without a reader fails at once instead of
// holding the caller); the writes do. A failed close is a failed write. The
// error is os_error_text.
Status<std::string> write_file_in_place(const std::filesystem::path& path, std::string_view bytes);

// Owns one file descriptor and closes it on every way out.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now, ignoring the close's own failure.
  void reset();
  // Closes now and reports the close's own failure (a write may surface only
  // there); closing nothing succeeds.
  Status<std::string> close();

 private:
  int fd_ = -1;
};

// Both paths name one existing file (links followed): same device and inode.
bool same_existing_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Removes `path` and everything below it, ignoring errors (a clean-up that
// must not fail the work it follows).
void remove_tree(const std::filesystem::path& path);

// Copies kept of a damaged state file, so that a later damaged start never
// overwrites what an earlier one kept.
inline constexpr std::size_t kBadCopies = 5;

// The names a damaged copy of `file` may take, first to last: "settings.json"
// gives "settings.bad.json", "settings.bad-2.json" ... "settings.bad-5.json".
std::vector<std::filesystem::path> bad_copy_paths(const std::filesystem::path& file);

// Where the next damaged copy of `file` goes: the first of bad_copy_paths()
// with nothing there, or when all are taken, the one written longest ago.
std::filesystem::path next_bad_copy_path(const std::filesystem::path& file);

// Writes `bytes` (the damaged file as read) to next_bad_copy_path() in one
// step (0600: state files may hold private text). Returns the copy's path or
// the write error.
Result<std::filesystem::path, std::string> keep_bad_copy(const std::filesystem::path& file,
                                                         std::string_view bytes);

// write_file_in_place for a file in the program's own folders, where a link
// or a FIFO is planted rather than chosen: opened without following a link
// and without truncating, and refused ("not a regular file with one name",
// or the OS text of ELOOP) unless it is a regular file with a single link;
// only then cut and written.
Status<std::string> write_own_file_in_place(const std::filesystem::path& path, std::string_view bytes);

// The OS error text for errno `code`, e.g. "No such file or directory (os error 2)".
std::string os_error_text(int code);

// Path shown to users: lossy UTF-8.
std::string display_path(const std::filesystem::path& path);

}  // namespace orvek
