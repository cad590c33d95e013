#include <cstdlib>
#include <system_error>

#include "app/fonts/fonts.h"

// The program's folder and the Windows font folders' variables, read here
// until the known folders of platform/ are linked into the application.
namespace orvek {

namespace {

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

FontSources font_sources() {
  FontSources sources;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) sources.resource_dir = exe.parent_path();
  sources.windir = env_path("WINDIR");
  sources.local_app_data = env_path("LOCALAPPDATA");
  return sources;
}

}  // namespace orvek
