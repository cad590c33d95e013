#pragma once
// Test-only: ZIP archives made with libarchive's writer, with entries that
// the tests need (links, backslash names, stored data whose bytes a test can
// flip).

#include <filesystem>
#include <string>
#include <vector>

#include "base/archive.h"
#include "base/result.h"

namespace orvek::archive {

struct ZipEntrySpec {
  std::string name;
  EntryType type = EntryType::file;
  std::string data;  // file content, or the target of a link
};

// `stored`: no compression, so each file's data appears as is in the archive.
Status<std::string> write_zip_for_tests(const std::filesystem::path& path,
                                        const std::vector<ZipEntrySpec>& entries,
                                        bool stored = false);

}  // namespace orvek::archive
