#pragma once
// Where the video encoder (ffmpeg) comes from. Windows downloads a fixed
// release archive into the data folder; Linux uses the distribution's
// ffmpeg, found on PATH at each call.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvek::platform {

// Where a platform that downloads its encoder gets the release archive;
// the two belong together (the digest of the file at that address).
struct EncoderArchive {
  std::string url;
  std::string sha256;  // 64 lower-case hexadecimal characters
};

// None on a platform without a download.
std::optional<EncoderArchive> encoder_archive();

// True where the system provides the encoder program itself.
bool encoder_from_system();

// The first "ffmpeg" in `path_value` (the environment's PATH when none is
// given) that is a regular file, links followed, with execute permission.
// Only absolute entries count: an empty or relative one would run a program
// from whatever the current folder is.
std::optional<std::filesystem::path> find_system_encoder(
    std::optional<std::string_view> path_value = std::nullopt);

}  // namespace orvek::platform
