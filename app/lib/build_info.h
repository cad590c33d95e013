#pragma once
// Settings fixed for a build (CMake cache variables).

#include <string_view>

namespace orvek {

// The program's version (the project's version in CMake).
std::string_view app_version();

}  // namespace orvek
