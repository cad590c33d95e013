// decode_media over mutated small media files. The first byte picks the file
// name's extension (the probe's hint) and the range; the rest is the file.
// Every input must give samples or an unreadable-audio / no-audio error.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "engine/audio.h"

namespace {

const char* const kExtensions[] = {".wav", ".mp3", ".m4a", ".mp4", ".mov", ".flac", ".ogg", ".aiff", ".aac", ""};

const orvek::SourceRange kRanges[] = {
    {std::nullopt, 0.0},
    {std::nullopt, 0.01},
    {0.02, 0.0},
    {0.03, 0.005},
};

const std::filesystem::path& work_dir() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvek-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(work_dir(), ec);
    });
    return std::filesystem::path(pattern);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t control = data[0];
  const std::filesystem::path path =
      work_dir() / (std::string("input") + kExtensions[control % std::size(kExtensions)]);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 1 && std::fwrite(data + 1, 1, size - 1, f) != size - 1) std::abort();
  std::fclose(f);

  std::atomic<bool> cancel{false};
  const orvek::SourceRange& range = kRanges[(control / std::size(kExtensions)) % std::size(kRanges)];
  // One decoder thread: frame threads would make a replay's memory and
  // timing differ from run to run, and the parsing is the same.
  orvek::DecodeHooks hooks;
  hooks.decoder_threads = 1;
  auto result = orvek::decode_media(path, range, cancel, hooks);
  if (!result.ok()) {
    const auto kind = result.error().kind();
    if (kind != orvek::EngineError::Kind::UnreadableAudio && kind != orvek::EngineError::Kind::NoAudioTrack) {
      std::fprintf(stderr, "unexpected error: %s\n", result.error().display().c_str());
      std::abort();
    }
  }
  std::filesystem::remove(path);
  return 0;
}
