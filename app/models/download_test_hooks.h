#pragma once
// For tests only: downloads through a client that trusts the test CA and
// reaches the local fake, with a shorter stall limit. Production code never
// includes this header.

#include <chrono>
#include <optional>

#include "app/models/download.h"
#include "base/http_test_hooks.h"

namespace orvek {

struct DownloadTestHooks {
  http::TestHooks http;
  std::chrono::seconds stall{30};
};

Result<std::filesystem::path, std::string> download_with_checksum_for_tests(
    const ModelEntry& entry, const std::filesystem::path& folder, const DownloadProgress& progress,
    const std::atomic<bool>& cancel, const DownloadTestHooks& hooks);

// Every later download_with_checksum of this process uses these (none: the
// production client again); for the commands that start downloads.
void set_download_test_hooks(std::optional<DownloadTestHooks> hooks);

}  // namespace orvek
