#pragma once
// A fake file host over HTTPS on the FakeCloud core: bytes per path, GET
// with `Range: bytes=N-` (206 with Content-Range; N at or past the end gets
// 416). Faults per path go through `cloud().script` with `Reply` (scripted
// replies come before the file): `whole(path)` with stall_after/drop_after,
// an error status, `redirect_hops`, `redirect_to_http`, `ignore_range`.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fakes/fake_cloud.h"

namespace orvek::testing {

class FakeFiles {
 public:
  FakeFiles();
  FakeFiles(const FakeFiles&) = delete;
  FakeFiles& operator=(const FakeFiles&) = delete;

  bool running() const;
  std::string start_error() const;

  // Serves `bytes` at `path` (starting with "/") from now on.
  void put(const std::string& path, std::string bytes);
  // "https://api.orvek.invalid" + path: the test certificate's name.
  static std::string url(std::string_view path);

  // 200 with the whole file, for faults: files.cloud().script("GET", p, files.whole(p).drop_after(k)).
  Reply whole(const std::string& path) const;
  // The next request of `path` gets the whole file whatever its Range.
  void ignore_range(const std::string& path);
  // The next `hops` requests of `path` redirect (302) to `path` again.
  void redirect_hops(const std::string& path, std::size_t hops);
  // The next request of `path` redirects to the same path over http://.
  void redirect_to_http(const std::string& path);

  FakeCloud& cloud() { return *cloud_; }
  std::vector<RecordedRequest> requests() const { return cloud_->requests(); }
  std::string connect_all_here() const { return cloud_->connect_all_here(); }
  // The CA file a client must trust.
  std::string ca_file() const;

 private:
  Reply answer(const std::string& path, const RecordedRequest& request) const;

  std::unique_ptr<FakeCloud> cloud_;
  std::string error_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const std::string>> files_;
};

}  // namespace orvek::testing
