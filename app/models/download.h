#pragma once
// Verified downloads: a file described by a ModelEntry fetched over HTTPS
// into a folder, resumed from its ".part" file, checked against its SHA-256
// and only then given its final name.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>

#include "app/window/app_handle.h"
#include "base/json_record.h"
#include "base/result.h"

namespace orvek {

struct ModelEntry {
  std::string id;
  std::string label;
  std::string file;
  std::string url;
  std::string sha256;  // 64 lower-case hexadecimal characters
  std::uint64_t bytes = 0;  // 0: no size given
};

struct ProgressPayload {
  std::string id;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};

inline constexpr std::string_view kNotPublishedText = "this model has not been published yet";
inline constexpr std::string_view kChecksumMismatchText =
    "download was corrupted (checksum mismatch); please try again";
inline constexpr std::string_view kCancelledText = "cancelled";

// The url begins with exactly "https://" and the digest is 64 characters.
bool is_downloadable(const ModelEntry& entry);

// (done, total) in bytes, on the downloading thread.
using DownloadProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Blocks for the whole download and check; returns the final path.
Result<std::filesystem::path, std::string> download_with_checksum(const ModelEntry& entry,
                                                                  const std::filesystem::path& folder,
                                                                  const DownloadProgress& progress,
                                                                  const std::atomic<bool>& cancel);

// 64 lower-case hexadecimal characters; the flag is read before each read.
Result<std::string, std::string> file_sha256_hex(const std::filesystem::path& path, const std::atomic<bool>& cancel);

void emit_download_progress(const EmitEvent& emit, std::string_view event, const ProgressPayload& payload);

}  // namespace orvek

template <>
struct orvek::json::RecordTraits<orvek::ModelEntry> {
  static constexpr std::string_view name = "ModelEntry";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields = std::make_tuple(
      field("id", &ModelEntry::id, kRequired), field("label", &ModelEntry::label, kRequired),
      field("file", &ModelEntry::file, kRequired), field("url", &ModelEntry::url, kRequired),
      field("sha256", &ModelEntry::sha256, kRequired), field("bytes", &ModelEntry::bytes, kRequired));
};

template <>
struct orvek::json::RecordTraits<orvek::ProgressPayload> {
  static constexpr std::string_view name = "ProgressPayload";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields =
      std::make_tuple(field("id", &ProgressPayload::id), field("done", &ProgressPayload::done),
                      field("total", &ProgressPayload::total));
};
