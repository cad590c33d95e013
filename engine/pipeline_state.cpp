// Run-state files: {work}/runs/{key}.json, written through a temporary file
// and a rename so that a crash never leaves a partly written record.

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/utf8.h"
#include "engine/pipeline.h"
#include "engine/pipeline_test_hooks.h"

namespace orvek {
namespace {

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
RunStateSaveHook& hook_slot() {
  static RunStateSaveHook hook;
  return hook;
}

void call_save_hook(const std::filesystem::path& temp, const std::filesystem::path& target) {
  RunStateSaveHook hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = hook_slot();
  }
  if (hook) hook(temp, target);
}

std::string step_error(std::string_view step, const std::filesystem::path& path, int code) {
  return std::string(step) + " " + display_path(path) + ": " + os_error_text(code);
}

// Create (or truncate), write and fsync; the file is closed on every path.
Status<std::string> write_synced(const std::filesystem::path& path, std::string_view content) {
  // O_NOFOLLOW and O_NONBLOCK: a link or FIFO planted at the temporary name
  // is neither written through nor waited on.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) return fail(step_error("create", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    ::close(fd);
    return fail(step_error("create", path, code));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);  // not ours to remove
    return fail("create " + display_path(path) + ": not a regular file");
  }
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int code = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(path.c_str());
      return fail(step_error("write", path, code));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int code = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return fail(step_error("fsync", path, code));
  }
  if (::close(fd) != 0 && errno != EINTR) {
    const int code = errno;
    ::unlink(path.c_str());
    return fail(step_error("close", path, code));
  }
  return Ok{};
}

bool finite(double v) { return std::isfinite(v); }

}  // namespace

void set_run_state_save_hook(RunStateSaveHook hook) {
  std::lock_guard lock(hook_mutex());
  hook_slot() = std::move(hook);
}

std::filesystem::path run_state_path(const RunStateLocation& location) {
  return location.dir / "runs" / (location.key + ".json");
}

Result<std::string, std::string> encode_run_state(const RunRecord& record) {
  for (const JobSave& job : record.jobs) {
    if (job.upload && !is_valid_utf8(job.upload->native())) {
      return fail("the upload path " + display_path(*job.upload) + " cannot be stored as text");
    }
  }
  return json::to_compact(record);
}

Status<std::string> check_run_record(const RunRecord& record) {
  if (!finite(record.seconds)) return fail(std::string("the total is not a number"));
  for (std::size_t i = 0; i < record.spans.size(); ++i) {
    const auto& [start, end] = record.spans[i];
    if (!finite(start) || !finite(end) || end < start) {
      return fail("span " + std::to_string(i) + " ends before it starts");
    }
  }
  // map_to_file_time bisects the segments by `at` and limits times to [0, len].
  for (std::size_t i = 0; i < record.segments.size(); ++i) {
    const Segment& s = record.segments[i];
    // Word times become timeline + [0, len]: that sum must be a number too.
    if (!finite(s.at) || !finite(s.len) || !finite(s.timeline) || s.len < 0.0 || !finite(s.timeline + s.len)) {
      return fail("segment " + std::to_string(i) + " has an unusable length or place");
    }
    if (i > 0 && s.at < record.segments[i - 1].at) {
      return fail("segment " + std::to_string(i) + " is out of order");
    }
  }
  // An empty cut list is valid (the parts are then joined simply).
  for (std::size_t i = 0; i < record.cuts.size(); ++i) {
    if (!finite(record.cuts[i]) || (i > 0 && record.cuts[i] < record.cuts[i - 1])) {
      return fail("cut " + std::to_string(i) + " is out of order");
    }
  }
  for (const auto& part : record.words) {
    if (!part) continue;
    for (const Word& w : *part) {
      if (!finite(w.start) || !finite(w.end)) return fail(std::string("a word time is not a number"));
    }
  }
  return Ok{};
}

Status<std::string> save_run_state(const RunStateLocation& location, const RunRecord& record) {
  const std::filesystem::path target = run_state_path(location);
  const std::filesystem::path folder = target.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail("create " + display_path(folder) + ": " + os_error_text(ec.value()));

  auto content = encode_run_state(record);
  if (!content) return fail(std::move(content).error());

  const std::filesystem::path temp =
      folder / (location.key + "." + std::to_string(static_cast<long long>(::getpid())) + ".tmp");
  if (auto written = write_synced(temp, *content); !written) return written;

  call_save_hook(temp, target);

  // On failure the old file stays; the temporary one is pruned later.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return fail("rename " + display_path(temp) + " to " + display_path(target) + ": " +
                os_error_text(errno));
  }
  // Without this a system crash right after the rename may bring back the old
  // binding, or an empty file.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return fail(step_error("open folder", folder, errno));
  const int rc = ::fsync(dir);
  const int code = errno;
  ::close(dir);
  if (rc != 0) return fail(step_error("fsync folder", folder, code));
  return Ok{};
}

std::optional<RunRecord> load_run_state(const RunStateLocation& location) {
  auto text = read_file(run_state_path(location));
  if (!text) return std::nullopt;
  auto record = json::read_text<RunRecord>(*text);
  if (!record) return std::nullopt;
  if (!check_run_record(*record)) return std::nullopt;
  return std::move(record).value();
}

}  // namespace orvek
