#pragma once
// The name of the operating system this build runs on, as reported to
// usage analytics.

#include <string_view>

namespace orvek::platform {

constexpr std::string_view os_name() {
#if defined(_WIN32)
  return "windows";
#else
  return "linux";
#endif
}

}  // namespace orvek::platform
