// build_font_list over copies of every fonts-noto-core file in a temporary
// WINDIR/Fonts: the wall time of the first build of this process (what the
// page waits for at start-up), and the median of 5 builds after it. The copies
// were just written, so they are in the page cache. Prints "name: value" lines.
// Usage: orvek_fonts_bench [NOTO_FOLDER]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/fonts/fonts.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const fs::path noto = argc > 1 ? argv[1] : "/usr/share/fonts/truetype/noto";
  std::string pattern = (fs::temp_directory_path() / "orvek-fonts-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path windir = pattern;
  fs::create_directories(windir / "Fonts");
  std::uintmax_t bytes = 0;
  int files = 0;
  for (const auto& entry : fs::directory_iterator(noto)) {
    if (!entry.is_regular_file()) continue;
    fs::copy_file(entry.path(), windir / "Fonts" / entry.path().filename());
    bytes += entry.file_size();
    ++files;
  }
  auto build = [&] {
    const auto start = Clock::now();
    const auto list = orvek::build_font_list(std::nullopt, windir, std::nullopt);
    return std::pair{std::chrono::duration<double>(Clock::now() - start).count(), list.size()};
  };
  const auto [first, families] = build();
  std::vector<double> warm;
  for (int i = 0; i < 5; ++i) warm.push_back(build().first);
  std::sort(warm.begin(), warm.end());
  fs::remove_all(windir);
  std::printf("fonts_list_files: %d\n", files);
  std::printf("fonts_list_mb: %.1f\n", static_cast<double>(bytes) / 1e6);
  std::printf("fonts_list_families: %zu\n", families);
  std::printf("fonts_list_first_build_seconds: %.3f\n", first);
  std::printf("fonts_list_build_median_seconds: %.3f\n", warm[2]);
  return 0;
}
