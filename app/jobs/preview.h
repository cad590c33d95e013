#pragma once
// The audio preview: the media file's sound as a plain 16 kHz WAV in the
// folder `preview` of the data folder, for the page to play when its player
// cannot play the file itself. The folder caches one preview.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <ctime>

#include "app/jobs/host.h"
#include "app/state/state.h"
#include "base/result.h"

namespace orvek {

inline constexpr std::string_view kPreviewTooLong = "This file is too long to preview.";
// The WAV size fields are 32 bits: 36 + 2n must stay below 2^32. Beyond this
// (37.28 hours) the header would state a wrong length.
inline constexpr std::uint64_t kMaxPreviewSamples = 2147483629;

// Ok while a WAV of `samples` samples can state its own length.
Status<std::string> check_preview_length(std::uint64_t samples);

// <data>/preview: the parent of models_dir (models_dir itself when it has none).
std::filesystem::path preview_dir(const AppState& st);

// Path, size and modification time (nanoseconds since 1970, 0 before), one a line.
std::string preview_key_text(std::string_view path, std::uint64_t size, const std::timespec& mtime);

// The first 24 hexadecimal characters of the key's SHA-256, then ".wav".
std::string preview_file_name(std::string_view key_text);

// The preview of `path` in `folder`: the cached one when it is complete, else
// the folder emptied, the audio decoded, written to "<name>.tmp" and renamed.
// One build at a time in the process. A failed build leaves no temporary file.
Result<std::filesystem::path, std::string> build_preview_wav(const std::string& path,
                                                             const std::filesystem::path& folder);

// The command: the preview built, allowed in the asset scope, and its path
// answered as a JSON string; or one error text. Never throws.
Result<std::string, std::string> preview_audio(JobsHost& host, const AppState& st, const std::string& path);

}  // namespace orvek
