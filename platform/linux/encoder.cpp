/*
 * Tells where the encoder comes from on Linux: no archive is offered, and the first runnable
 * ffmpeg is looked up in a PATH-style list.
 */
#include "platform/encoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace orvek::platform {

std::optional<EncoderArchive> encoder_archive() { return std::nullopt; }

bool encoder_from_system() { return true; }

std::optional<std::filesystem::path> find_system_encoder(std::optional<std::string_view> path_value) {
  std::string value;
  if (path_value) {
    value = std::string(*path_value);
  } else if (const char* env = std::getenv("PATH")) {
    value = env;
  }
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find(':', start);
    if (end == std::string::npos) end = value.size();
    const std::string entry = value.substr(start, end - start);
    start = end + 1;
    // An empty or relative entry would depend on the current folder, so ":/usr/bin:bin" leaves
    // only /usr/bin.
    if (entry.empty() || entry.front() != '/') continue;
    std::filesystem::path candidate = std::filesystem::path(entry) / "ffmpeg";
    struct stat st {};
    // A folder named ffmpeg could pass the execute test below, hence the test for a regular file.
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) != 0) continue;
    return candidate;
  }
  return std::nullopt;
}

}  // namespace orvek::platform
