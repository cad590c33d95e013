#pragma once
// Loopback HTTP server for the user's media files (the web view cannot play
// media from a custom scheme). Serves only files added to its scope, under a
// per-run token path, on a thread and main context of its own so a long
// command on the window's thread cannot stall playback.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace orvek::platform {

// The server plays one page's media: a few connections suffice, and each
// must send its request head in time, so local clients cannot use up the
// process's descriptors.
struct AssetServerLimits {
  // Connections beyond this are closed as soon as they are accepted.
  std::size_t max_connections = 48;
  // From a connection's start to the end of its first request head.
  std::chrono::milliseconds head_timeout{std::chrono::seconds(5)};
  // From the end of an answer to the end of the next request head.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(15)};
};

class AssetServer {
 public:
  // Listens on 127.0.0.1 port 0.
  static Result<std::unique_ptr<AssetServer>> start(AssetServerLimits limits = {});
  ~AssetServer();
  AssetServer(const AssetServer&) = delete;
  AssetServer& operator=(const AssetServer&) = delete;

  std::uint16_t port() const;
  const std::string& token() const;
  // "http://127.0.0.1:{port}"
  std::string origin() const;

  // Adds an existing regular file to the scope (which never shrinks); any
  // thread. The path is kept as given and matched byte for byte.
  Status<std::string> allow(const std::filesystem::path& path);

  // The address of a path under the token: every byte but unreserved ones
  // percent-encoded, so the path stays one segment.
  std::string url_for(std::string_view path) const;

  struct Impl;

 private:
  explicit AssetServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One byte range of a Range header against a file of `size` bytes.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};
struct RangeAnswer {
  enum class Kind { Whole, Partial, Unsatisfiable } kind = Kind::Whole;
  ByteRange range;
};
// A missing, malformed or multi-range header gives the whole file; a start
// at or past the end (or an empty suffix) is unsatisfiable.
RangeAnswer answer_range(std::optional<std::string_view> header, std::uint64_t size);

std::string percent_encode(std::string_view bytes);

}  // namespace orvek::platform
