/*
 * Fetches one model file into a folder and gives it its final name once its SHA-256 matches the
 * record. download() measures any partial file, requests the remaining bytes and lets the HTTP
 * client push the answer into PartialFileSink, whose head() must succeed before write() and
 * finish(). verify_and_move then reads the complete file back from disk. A failed or cancelled
 * transfer leaves what reached the disk for the next call to resume; a checksum mismatch removes
 * it.
 */
#include "app/models/download.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "app/models/download_test_hooks.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/numtext.h"
#include "engine/backend/cloud.h"

namespace orvek {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunkBytes = std::size_t{1} << 20;
// A slow transfer still reports and lands on disk at this pace.
constexpr auto kChunkAge = std::chrono::milliseconds(250);
constexpr auto kStall = std::chrono::seconds(30);

// The partial file opened (resumed on a 206, emptied otherwise) when the final
// head arrives; then the body gathered into one 1 MiB buffer and written a
// chunk at a time, one progress report per chunk.
class PartialFileSink : public http::BodySink {
 public:
  PartialFileSink(const ModelEntry& entry, fs::path part, std::uint64_t offset, const DownloadProgress& progress,
                  const std::atomic<bool>& cancel)
      : entry_(entry), part_(std::move(part)), offset_(offset), progress_(progress), cancel_(cancel),
        buffer_(kChunkBytes, '\0') {}

  Status<std::string> head(std::uint16_t status,
                           const std::vector<std::pair<std::string, std::string>>& headers) override {
    status_ = status;
    // An error answer leaves the partial file as it was.
    if (status >= 400) return fail(std::string("error status"));
    // Opened without O_TRUNC, because a 206 answer continues after the bytes already on disk; any
    // other accepted status empties the file below.
    auto opened = open_regular_file(part_, O_WRONLY | O_CREAT, 0644);
    if (!opened) return own_failure(opened.error());
    file_ = std::make_unique<UniqueFd>(*opened);
    if (status == 206) {
      if (::lseek(file_->get(), static_cast<off_t>(offset_), SEEK_SET) < 0) return own_failure(os_error_text(errno));
      // Counting starts at the resumed position: with 3000000 bytes on disk, the first full chunk
      // reports 4048576.
      written_ = offset_;
    } else {
      if (::ftruncate(file_->get(), 0) != 0) return own_failure(os_error_text(errno));
      written_ = 0;
    }
    total_ = written_;
    // The record's size wins over the header. Otherwise content-length counts only the bytes still
    // to come, so those on disk are added: 300 held and 700 announced give 1000. With neither, the
    // total stays at the starting position.
    if (entry_.bytes > 0) {
      total_ = entry_.bytes;
    } else {
      for (const auto& [name, value] : headers) {
        if (name != "content-length") continue;
        if (auto length = parse_u64(value)) total_ = written_ + *length;
      }
    }
    last_write_ = Clock::now();
    return Ok{};
  }

  Status<std::string> write(std::string_view bytes) override {
    // Bytes still in the buffer are dropped on a cancel. The next attempt resumes from the file's
    // size, so it requests them again.
    if (cancel_.load()) return own_failure(std::string(kCancelledText));
    // One call may bring more than the buffer has room for: with 1000000 bytes held and 100000
    // arriving, 48576 complete the chunk, it is written, and 51424 begin the next one.
    while (!bytes.empty()) {
      const std::size_t n = std::min(bytes.size(), buffer_.size() - used_);
      std::copy_n(bytes.data(), n, buffer_.data() + used_);
      used_ += n;
      bytes.remove_prefix(n);
      if (used_ == buffer_.size()) {
        if (auto done = write_chunk(); !done) return done;
      }
    }
    // The age is tested only when bytes arrive; on a silent connection the buffer waits for the
    // next call or for finish().
    if (used_ > 0 && Clock::now() - last_write_ >= kChunkAge) return write_chunk();
    return Ok{};
  }

  // The tail still in the buffer, the flush to disk and the close.
  Status<std::string> finish() {
    if (used_ > 0) {
      if (auto done = write_chunk(); !done) return done;
    }
    // The data must be on disk before the later rename, or a crash could leave the final name on
    // an incomplete file.
    if (::fsync(file_->get()) != 0) return fail(os_error_text(errno));
    return file_->close();
  }

  std::uint16_t status() const { return status_; }
  bool opened() const { return file_ != nullptr; }
  const std::optional<std::string>& own_error() const { return own_error_; }

 private:
  Status<std::string> own_failure(std::string text) {
    // Kept as well as returned, so that download() can read the sink's own reason after send() is
    // over.
    own_error_ = text;
    return fail(std::move(text));
  }

  Status<std::string> write_chunk() {
    if (!write_all(file_->get(), std::string_view(buffer_.data(), used_))) return own_failure(os_error_text(errno));
    // Reached only after a complete write, so progress does not count bytes that failed to reach
    // the file.
    written_ += used_;
    used_ = 0;
    last_write_ = Clock::now();
    if (progress_) progress_(written_, total_);
    return Ok{};
  }

  const ModelEntry& entry_;
  const fs::path part_;
  const std::uint64_t offset_;
  const DownloadProgress& progress_;
  const std::atomic<bool>& cancel_;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
  // Null until head() has accepted the status and opened the file; finish() needs it set.
  std::unique_ptr<UniqueFd> file_;
  std::uint16_t status_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t total_ = 0;
  Clock::time_point last_write_{};
  std::optional<std::string> own_error_;
};

// The whole file's digest compared with the record, then the file moved into place.
Result<fs::path, std::string> verify_and_move(const ModelEntry& entry, const fs::path& part,
                                              const fs::path& target, const std::atomic<bool>& cancel) {
  // Hashing the file rather than the stream also covers bytes kept from an earlier run. A cancel
  // during the hashing leaves the partial file in place.
  auto digest = file_sha256_hex(part, cancel);
  if (!digest) return fail(digest.error());
  if (*digest != entry.sha256) {
    std::error_code ignored;
    // Resuming from wrong bytes would fail the same check again, so the next attempt has to start
    // from zero.
    fs::remove(part, ignored);
    return fail(std::string(kChecksumMismatchText));
  }
  // Both names lie in one folder, so the rename replaces the target in a single step and readers
  // do not see a half-written model.
  if (::rename(part.c_str(), target.c_str()) != 0) return fail(os_error_text(errno));
  return target;
}

std::mutex hooks_mutex;
std::optional<DownloadTestHooks> process_hooks;

Result<fs::path, std::string> download(const ModelEntry& entry, const fs::path& folder,
                                       const DownloadProgress& progress, const std::atomic<bool>& cancel,
                                       const DownloadTestHooks* hooks) {
  if (!is_downloadable(entry)) return fail(std::string(kNotPublishedText));
  if (auto made = create_folders(folder); !made) return fail(made.error());
  const fs::path part = folder / (entry.file + ".part");
  const fs::path target = folder / entry.file;
  std::error_code size_error;
  const std::uintmax_t size = fs::file_size(part, size_error);
  // A missing partial file makes file_size fail, which here means starting at byte zero, not an
  // error.
  const std::uint64_t offset = size_error ? 0 : static_cast<std::uint64_t>(size);

  http::ClientOptions options;
  options.user_agent = std::string(kCloudUserAgent);
  options.download = http::DownloadOptions{10, hooks ? hooks->stall : kStall, std::chrono::seconds(30)};
  auto client = hooks ? http::make_client_for_tests(options, hooks->http) : http::Client::make(options);
  if (!client) return fail(client.error());

  http::Request request("GET", entry.url);
  // With 1048576 bytes held, the range text becomes "1048576-", open to the end of the file. An
  // empty partial file asks for the whole file.
  if (offset > 0) {
    std::string range;
    append_uint(range, offset);
    request.range = range + "-";
  }
  // Gives the client its own view of the flag, since write() tests it only when bytes arrive.
  request.cancelled = [&cancel] { return cancel.load(); };
  PartialFileSink sink(entry, part, offset, progress, cancel);
  auto answer = (*client)->send(request, sink);
  if (!answer) return fail(answer.error().message);
  if (sink.status() >= 400 || answer->status >= 400) {
    // A partial file that already holds the whole file is refused as a
    // range (416); it is checked as it stands, or it could never be finished.
    if (answer->status == 416 && offset > 0) return verify_and_move(entry, part, target, cancel);
    return fail(http::status_text(answer->status));
  }
  // The sink's reason, such as a full disk, goes before the client's body error. The flag is then
  // read once more for a cancel that came after the last write().
  if (sink.own_error()) return fail(*sink.own_error());
  if (answer->body_error) return fail(*answer->body_error);
  if (cancel.load()) return fail(std::string(kCancelledText));
  if (!sink.opened()) return fail(std::string("the answer ended before its head"));
  if (auto finished = sink.finish(); !finished) return fail(finished.error());
  return verify_and_move(entry, part, target, cancel);
}

}  // namespace

bool is_downloadable(const ModelEntry& entry) {
  // An entry with an empty url or digest fails here and is reported as not published.
  return entry.url.size() >= 8 && entry.url.compare(0, 8, "https://") == 0 && entry.sha256.size() == 64;
}

Result<fs::path, std::string> download_with_checksum(const ModelEntry& entry, const fs::path& folder,
                                                     const DownloadProgress& progress, const std::atomic<bool>& cancel) {
  std::optional<DownloadTestHooks> hooks;
  {
    std::lock_guard lock(hooks_mutex);
    // Copied so that the lock is not held during the transfer; hooks set later do not affect a
    // download already running.
    hooks = process_hooks;
  }
  return download(entry, folder, progress, cancel, hooks ? &*hooks : nullptr);
}

Result<fs::path, std::string> download_with_checksum_for_tests(const ModelEntry& entry, const fs::path& folder,
                                                               const DownloadProgress& progress,
                                                               const std::atomic<bool>& cancel,
                                                               const DownloadTestHooks& hooks) {
  return download(entry, folder, progress, cancel, &hooks);
}

void set_download_test_hooks(std::optional<DownloadTestHooks> hooks) {
  std::lock_guard lock(hooks_mutex);
  process_hooks = std::move(hooks);
}

Result<std::string, std::string> file_sha256_hex(const fs::path& path, const std::atomic<bool>& cancel) {
  auto opened = open_regular_file(path, O_RDONLY);
  if (!opened) return fail(opened.error());
  UniqueFd file(*opened);
  std::vector<char> buffer(kChunkBytes, '\0');
  Sha256 digest;
  for (;;) {
    if (cancel.load()) return fail(std::string(kCancelledText));
    const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    // A read may return less than a full buffer, so only the first n bytes are hashed.
    digest.update(buffer.data(), static_cast<std::size_t>(n));
  }
  return digest.finish_hex();
}

void emit_download_progress(const EmitEvent& emit, std::string_view event, const ProgressPayload& payload) {
  if (emit) emit(event, json::to_compact(payload));
}

}  // namespace orvek
