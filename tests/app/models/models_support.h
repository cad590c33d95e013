#pragma once
// Downloads against FakeFiles: entries on the test certificate's host, a
// client that trusts the test CA and sends every host to the fake.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "app/models/download.h"
#include "app/models/download_test_hooks.h"
#include "base/crypto.h"
#include "tests/fakes/fake_files.h"
#include "tests/support/test_files.h"

namespace orvek::testing {

inline constexpr std::size_t kMiB = std::size_t{1} << 20;

// Bytes that differ at every offset of interest.
inline std::string file_bytes(std::size_t size, std::uint32_t seed = 1) {
  std::string s(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

inline DownloadTestHooks hooks_for(const testing::FakeFiles& files, std::chrono::seconds stall = std::chrono::seconds(30)) {
  return DownloadTestHooks{http::TestHooks{files.ca_file(), {files.connect_all_here()}}, stall};
}

inline ModelEntry entry_for(const std::string& path, const std::string& content, std::string id = "m",
                            std::string file = "m.bin") {
  return ModelEntry{std::move(id), "A model", std::move(file), testing::FakeFiles::url(path), sha256_hex(content),
                    content.size()};
}

}  // namespace orvek::testing
