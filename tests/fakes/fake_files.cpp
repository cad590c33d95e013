/*
 * Serves byte blobs by path over HTTPS, with resumable range requests, on top of a fake cloud that
 * does the networking. Storing a path's bytes registers one GET route, and that route looks the
 * bytes up again on each request, under the mutex. The fault helpers queue scripted replies on the
 * same path instead of changing the stored bytes.
 */
#include "tests/fakes/fake_files.h"

#include "base/numtext.h"
#include "tests/fakes/test_certs.h"

namespace orvek::testing {

FakeFiles::FakeFiles() {
  const auto& certs = test_certificates();
  if (!certs.ok()) {
    error_ = certs.error();
    // A server without TLS still exists after a certificate failure, so cloud_ is never null here;
    // the stored error keeps running() false.
    cloud_ = std::make_unique<FakeCloud>();
    return;
  }
  cloud_ = std::make_unique<FakeCloud>(FakeCloud::Options{certs->server});
}

bool FakeFiles::running() const { return error_.empty() && cloud_->running(); }

std::string FakeFiles::start_error() const { return error_.empty() ? cloud_->start_error() : error_; }

std::string FakeFiles::ca_file() const {
  const auto& certs = test_certificates();
  return certs.ok() ? certs->ca.string() : std::string();
}

std::string FakeFiles::url(std::string_view path) { return "https://" + std::string(kTestApiHost) + std::string(path); }

void FakeFiles::put(const std::string& path, std::string bytes) {
  bool fresh = false;
  {
    std::lock_guard lock(mutex_);
    fresh = files_.find(path) == files_.end();
    files_[path] = std::make_shared<const std::string>(std::move(bytes));
  }
  // One route per path is enough: a later put swaps the map entry, which the route reads afresh.
  if (fresh) cloud_->on("GET", path, [this, path](const RecordedRequest& r) { return answer(path, r); });
}

Reply FakeFiles::whole(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto it = files_.find(path);
  return it == files_.end() ? Reply::text(404, "no such file") : Reply::text(200, *it->second, "application/octet-stream");
}

// The reply is built now, so put the file first; otherwise a 404 is queued.
void FakeFiles::ignore_range(const std::string& path) { cloud_->script("GET", path, whole(path)); }

void FakeFiles::redirect_hops(const std::string& path, std::size_t hops) {
  for (std::size_t k = 1; k <= hops; ++k) {
    cloud_->script("GET", path, Reply::redirect(302, url(path) + "?hop=" + std::to_string(k)));
  }
}

void FakeFiles::redirect_to_http(const std::string& path) {
  cloud_->script("GET", path, Reply::redirect(302, "http://" + std::string(kTestApiHost) + path));
}

Reply FakeFiles::answer(const std::string& path, const RecordedRequest& request) const {
  // Sharing the bytes lets the reply be built outside the lock, even if a put replaces the entry
  // meanwhile.
  std::shared_ptr<const std::string> file;
  {
    std::lock_guard lock(mutex_);
    const auto it = files_.find(path);
    if (it != files_.end()) file = it->second;
  }
  if (!file) return Reply::text(404, "no such file");
  const std::string* range = request.header("range");
  if (range == nullptr) return Reply::text(200, *file, "application/octet-stream");
  std::string_view asked(*range);
  std::optional<std::uint64_t> start;
  // Only the open-ended form passes: "bytes=5-" has 8 characters, so substr(6, 1) gives "5", while
  // "bytes=0-5" gets 400. The prefix test also keeps back() off an empty string.
  if (asked.substr(0, 6) == "bytes=" && asked.back() == '-') start = parse_u64(asked.substr(6, asked.size() - 7));
  if (!start) return Reply::text(400, "unsupported range");
  const std::string total = std::to_string(file->size());
  if (*start >= file->size()) {
    return Reply::text(416, "").with_header("Content-Range", "bytes */" + total);
  }
  const auto at = static_cast<std::size_t>(*start);
  return Reply::text(206, file->substr(at), "application/octet-stream")
      .with_header("Content-Range", "bytes " + std::to_string(at) + "-" + std::to_string(file->size() - 1) + "/" + total);
}

}  // namespace orvek::testing
