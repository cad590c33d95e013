#pragma once
// For tests only: the clear of the panel's staging folder replaced, so that a
// clear that fails can be made where no file can be made undeletable.
// Production code never includes this header.

#include <filesystem>
#include <functional>
#include <system_error>

namespace orvek {

// Empty: std::filesystem::remove_all.
void set_staging_clear_for_tests(std::function<void(const std::filesystem::path&, std::error_code&)> clear);

}  // namespace orvek
