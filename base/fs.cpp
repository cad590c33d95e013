#include "base/fs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>

#include "base/numtext.h"
#include "base/utf8.h"

namespace orvek {
namespace {

// strerror_r is the GNU variant (returns the text) under _GNU_SOURCE, which
// g++ always defines, and the XSI one (fills the buffer) elsewhere.
[[maybe_unused]] const char* strerror_result(const char* text, const char*) { return text; }
[[maybe_unused]] const char* strerror_result(int rc, const char* buffer) {
  return rc == 0 ? buffer : nullptr;
}

std::string step_error(std::string_view step, const std::filesystem::path& path, int code) {
  std::string text(step);
  text += ' ';
  text += display_path(path);
  text += ": ";
  text += os_error_text(code);
  return text;
}

// Closes, keeping errno of an earlier failure for the caller's error text.
void close_quietly(int fd) {
  const int saved = errno;
  ::close(fd);
  errno = saved;
}

bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The write itself; `code` receives the errno of the step that failed.
Status<std::string> write_atomic(const std::filesystem::path& target, std::string_view temp_name,
                                 std::string_view content, const AtomicWriteOptions& options,
                                 int& code) {
  // A temp name that is the target itself, or that leaves the folder, would
  // turn the write into an in-place one.
  if (!is_plain_file_name(temp_name) || target.filename() == std::filesystem::path(temp_name)) {
    code = EINVAL;
    return fail("invalid temporary file name \"" + lossy_utf8(temp_name) + "\" for " +
                display_path(target));
  }
  const std::filesystem::path folder =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  const std::filesystem::path temp = folder / std::filesystem::path(temp_name);

  int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW;
  struct stat left {};
  const bool left_file = ::lstat(temp.c_str(), &left) == 0 && S_ISREG(left.st_mode);
  // A leftover temp file with a second name (a hard link to the target or to
  // any other file) would be truncated and written in place: start anew.
  if (options.fresh_temp || (left_file && left.st_nlink > 1)) {
    // Only a regular file is removed; anything else stays and O_EXCL fails.
    if (left_file && ::unlink(temp.c_str()) != 0) {
      code = errno;
      return fail(step_error("remove", temp, code));
    }
    flags |= O_EXCL;
  }
  // O_NONBLOCK: a FIFO left at the temp name fails at once instead of blocking
  // until a reader comes. O_NOFOLLOW: a symbolic link there is not written through.
  const int fd = ::open(temp.c_str(), flags, options.mode);
  if (fd < 0) {
    code = errno;
    return fail(step_error("create", temp, code));
  }

  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    code = errno;
    ::close(fd);
    if (!options.keep_temp_on_failure) ::unlink(temp.c_str());
    return fail(step_error("create", temp, code));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);  // not ours to remove
    code = EEXIST;
    return fail("create " + display_path(temp) + ": not a regular file");
  }
  // A temp file left by an earlier failed write keeps its old permission bits
  // through O_CREAT; narrow them so a secret never lands in a wider file.
  const mode_t bits = st.st_mode & 07777;
  if ((bits & ~options.mode) != 0 && ::fchmod(fd, bits & options.mode) != 0) {
    code = errno;
    ::close(fd);
    if (!options.keep_temp_on_failure) ::unlink(temp.c_str());
    return fail(step_error("chmod", temp, code));
  }

  const auto abandon = [&](std::string_view step) {
    if (!options.keep_temp_on_failure) ::unlink(temp.c_str());
    return step_error(step, temp, code);
  };

  if (!write_all(fd, content)) {
    code = errno;
    close_quietly(fd);
    return fail(abandon("write"));
  }
  if (!options.no_sync && ::fsync(fd) != 0) {
    code = errno;
    close_quietly(fd);
    return fail(abandon("fsync"));
  }
  if (options.written != nullptr) {
    if (::fstat(fd, &st) != 0) {
      code = errno;
      close_quietly(fd);
      return fail(abandon("fstat"));
    }
    *options.written = file_stamp(st);
  }
  // EINTR from close still releases the descriptor on Linux, and the data is
  // already on disk, so only other errors count.
  if (::close(fd) != 0 && errno != EINTR) {
    code = errno;
    return fail(abandon("close"));
  }

  if (options.before_rename) options.before_rename(temp, target);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    code = errno;
    if (!options.keep_temp_on_failure) ::unlink(temp.c_str());
    return fail("rename " + display_path(temp) + " to " + display_path(target) + ": " +
                os_error_text(code));
  }

  if (options.no_sync) return Ok{};
  // Without this a crash right after the rename may bring back the old name
  // binding, or an empty file, after reboot.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    code = errno;
    return fail(step_error("open folder", folder, code));
  }
  if (::fsync(dir) != 0) {
    code = errno;
    ::close(dir);
    return fail(step_error("fsync folder", folder, code));
  }
  ::close(dir);
  return Ok{};
}

}  // namespace

Status<std::string> write_file_atomic(const std::filesystem::path& target,
                                      std::string_view temp_name, std::string_view content,
                                      const AtomicWriteOptions& options) {
  int code = 0;
  auto written = write_atomic(target, temp_name, content, options, code);
  if (options.os_error != nullptr) *options.os_error = written.ok() ? 0 : code;
  return written;
}

std::string temp_file_name(const std::filesystem::path& target) {
  std::filesystem::path name = target.filename();
  name.replace_extension("tmp");
  return name.native();
}

Status<std::string> create_folders(const std::filesystem::path& path, mode_t mode) {
  if (path.empty()) return fail(std::string("create folder: empty path"));
  std::filesystem::path partial;
  for (const auto& part : path) {
    partial /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(partial.c_str(), mode) == 0) continue;
    const int code = errno;
    struct stat st {};
    if (code == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return fail(step_error("create folder", partial, code == EEXIST ? ENOTDIR : code));
  }
  return Ok{};
}

Result<int> open_regular_file(const std::filesystem::path& path, int flags, unsigned mode, struct stat* info) {
  // O_NONBLOCK: opening a FIFO would otherwise wait for a peer for ever.
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return fail(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    ::close(fd);
    return fail(os_error_text(code));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);  // not ours to touch
    if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
    return fail(std::string("not a regular file"));
  }
  if (info != nullptr) *info = st;
  return fd;
}

FileStamp file_stamp(const struct stat& info) {
  return FileStamp{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                   static_cast<std::int64_t>(info.st_size), static_cast<std::int64_t>(info.st_mtim.tv_sec),
                   static_cast<std::int64_t>(info.st_mtim.tv_nsec)};
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return file_stamp(st);
}

Result<std::string, BoundedReadError> read_file_at_most(const std::filesystem::path& path,
                                                        std::size_t max_bytes, FileStamp* stamp) {
  struct stat st {};
  auto opened = open_regular_file(path, O_RDONLY, 0, &st);
  if (!opened) return fail(BoundedReadError{false, opened.error()});
  if (stamp != nullptr) *stamp = file_stamp(st);
  const int fd = opened.value();
  const auto too_large = [&] {
    ::close(fd);
    BoundedReadError e{true, "larger than "};
    append_uint(e.text, max_bytes);
    e.text += " bytes";
    return e;
  };
  const std::uint64_t announced = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (announced > max_bytes) return fail(too_large());
  std::string out;
  // Only a hint: the size may change while reading.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(announced, std::uint64_t{64} << 20)));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return fail(BoundedReadError{false, os_error_text(code)});
    }
    if (n == 0) break;
    // The file grew past the limit while it was read.
    if (static_cast<std::size_t>(n) > max_bytes - out.size()) return fail(too_large());
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::string> read_file(const std::filesystem::path& path, FileStamp* stamp) {
  auto read = read_file_at_most(path, std::numeric_limits<std::size_t>::max(), stamp);
  if (!read) return fail(std::move(read).error().text);
  return std::move(read).value();
}

std::optional<std::chrono::nanoseconds> file_age(const std::filesystem::path& path,
                                                 std::chrono::system_clock::time_point now,
                                                 bool follow_links) {
  using std::chrono::nanoseconds;
  struct stat st {};
  const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return std::nullopt;
  // Worked out in seconds first: a file time centuries away does not fit the
  // clock's nanoseconds, and must not wrap around into "old" or "fresh".
  constexpr std::int64_t kBillion = 1000000000;
  const std::int64_t now_ns = std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count();
  const std::int64_t now_s = now_ns / kBillion - (now_ns % kBillion < 0 ? 1 : 0);
  const std::int64_t now_frac = now_ns - now_s * kBillion;
  std::int64_t seconds = 0;
  if (__builtin_sub_overflow(now_s, static_cast<std::int64_t>(st.st_mtim.tv_sec), &seconds)) {
    return st.st_mtim.tv_sec > now_s ? nanoseconds::zero() : nanoseconds::max();
  }
  if (seconds < 0) return nanoseconds::zero();
  if (seconds >= std::numeric_limits<std::int64_t>::max() / kBillion - 1) return nanoseconds::max();
  const std::int64_t age = seconds * kBillion + (now_frac - static_cast<std::int64_t>(st.st_mtim.tv_nsec));
  return nanoseconds(std::max<std::int64_t>(age, 0));
}

bool write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const std::size_t piece = std::min<std::size_t>(left, std::size_t{1} << 30);
    const ssize_t n = ::write(fd, p, piece);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {  // no progress and no error: give up rather than spin
      errno = EIO;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

Status<std::string> write_file_in_place(const std::filesystem::path& path, std::string_view bytes) {
  // O_NONBLOCK only for the open: a FIFO without a reader then gives ENXIO
  // instead of waiting for one.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) return fail(os_error_text(errno));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int code = errno;
    ::close(fd);
    return fail(os_error_text(code));
  }
  if (!write_all(fd, bytes)) {
    const int code = errno;
    ::close(fd);
    return fail(os_error_text(code));
  }
  // Some file systems report a full disk or a lost server only here.
  if (::close(fd) != 0) return fail(os_error_text(errno));
  return Ok{};
}

Status<std::string> write_own_file_in_place(const std::filesystem::path& path, std::string_view bytes) {
  // No O_TRUNC: whatever is there is looked at before a byte of it changes.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0666);
  if (fd < 0) return fail(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    ::close(fd);
    return fail(os_error_text(code));
  }
  // A second name would be some other file written through this one.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
    ::close(fd);
    return fail(std::string("not a regular file with one name"));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || ::ftruncate(fd, 0) != 0 ||
      !write_all(fd, bytes)) {
    const int code = errno;
    ::close(fd);
    return fail(os_error_text(code));
  }
  if (::close(fd) != 0) return fail(os_error_text(errno));
  return Ok{};
}

std::vector<std::filesystem::path> bad_copy_paths(const std::filesystem::path& file) {
  const std::string stem = file.stem().native();
  const std::string extension = file.extension().native();
  std::vector<std::filesystem::path> paths;
  for (std::size_t n = 1; n <= kBadCopies; ++n) {
    std::string name = stem + ".bad";
    if (n > 1) {
      name += '-';
      append_uint(name, n);
    }
    paths.push_back(file.parent_path() / (name + extension));
  }
  return paths;
}

std::filesystem::path next_bad_copy_path(const std::filesystem::path& file) {
  const std::vector<std::filesystem::path> paths = bad_copy_paths(file);
  std::optional<std::filesystem::path> oldest;
  struct timespec oldest_time {};
  for (const std::filesystem::path& path : paths) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return path;
    const struct timespec t = st.st_mtim;
    if (!oldest || t.tv_sec < oldest_time.tv_sec ||
        (t.tv_sec == oldest_time.tv_sec && t.tv_nsec < oldest_time.tv_nsec)) {
      oldest = path;
      oldest_time = t;
    }
  }
  return *oldest;
}

Result<std::filesystem::path, std::string> keep_bad_copy(const std::filesystem::path& file,
                                                         std::string_view bytes) {
  const std::filesystem::path copy = next_bad_copy_path(file);
  AtomicWriteOptions options;
  options.mode = 0600;
  options.fresh_temp = true;
  if (auto written = write_file_atomic(copy, temp_file_name(copy), bytes, options); !written) {
    return fail(std::move(written).error());
  }
  return copy;
}

std::string os_error_text(int code) {
  char buffer[256] = {};
  const char* text = strerror_result(strerror_r(code, buffer, sizeof buffer), buffer);
  std::string out = text != nullptr ? text : "Unknown error";
  out += " (os error ";
  append_int(out, code);
  out += ')';
  return out;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status<std::string> UniqueFd::close() {
  const int fd = release();
  if (fd >= 0 && ::close(fd) != 0) return fail(os_error_text(errno));
  return Ok{};
}

bool same_existing_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void remove_tree(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

std::string display_path(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

}  // namespace orvek
