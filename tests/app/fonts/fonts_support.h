#pragma once
// Font fixtures for the caption font tests: made by tests/data/make-fonts
// (ctest fixture `fonts`, folder in ORVEK_FONT_FIXTURES), or by this helper
// into the build tree when a test program is started by hand.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace orvek::testing {

inline const std::filesystem::path& font_fixtures() {
  static const std::filesystem::path dir = [] {
    if (const char* env = std::getenv("ORVEK_FONT_FIXTURES"); env != nullptr && env[0] != '\0') {
      return std::filesystem::path(env);
    }
    const std::filesystem::path made = ORVEK_FONT_FIXTURE_DIR;
    // The script keeps files made by itself and locks the folder while it works.
    const std::string command = std::string("'") + ORVEK_MAKE_FONTS + "' '" + made.string() + "'";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "make-fonts failed";
    return made;
  }();
  return dir;
}

inline std::filesystem::path font_fixture(const std::string& name) { return font_fixtures() / name; }

// The folder that holds the bundled `fonts` folder in the build tree.
inline std::filesystem::path bundled_resource_dir() { return ORVEK_BUNDLED_RESOURCE_DIR; }

}  // namespace orvek::testing
