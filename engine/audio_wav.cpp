// 16-bit WAV encoding, in memory and streamed to a file.

#include "engine/audio.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"

namespace orvek {
namespace {

constexpr std::size_t kStreamBuffer = 8192;

void put_u32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_sample(std::uint8_t* p, float x) {
  put_u16(p, static_cast<std::uint16_t>(wav_sample(x)));
}

std::string_view as_bytes(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace

std::array<std::uint8_t, kWavHeaderBytes> wav_header(std::uint64_t sample_count) {
  // The size fields wrap at 2^32 like the format's own 32-bit fields.
  const auto data_size = static_cast<std::uint32_t>(sample_count * 2);
  std::array<std::uint8_t, kWavHeaderBytes> h{};
  std::memcpy(h.data() + 0, "RIFF", 4);
  put_u32(h.data() + 4, 36 + data_size);
  std::memcpy(h.data() + 8, "WAVE", 4);
  std::memcpy(h.data() + 12, "fmt ", 4);
  put_u32(h.data() + 16, 16);
  put_u16(h.data() + 20, 1);  // integer PCM
  put_u16(h.data() + 22, 1);  // mono
  put_u32(h.data() + 24, kEngineRate);
  put_u32(h.data() + 28, kEngineRate * 2);
  put_u16(h.data() + 32, 2);
  put_u16(h.data() + 34, 16);
  std::memcpy(h.data() + 36, "data", 4);
  put_u32(h.data() + 40, data_size);
  return h;
}

std::int16_t wav_sample(float x) {
  if (std::isnan(x)) return 0;
  const float limited = x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
  // Within [-32767, 32767] after the limit, so the conversion is exact and defined.
  return static_cast<std::int16_t>(std::round(limited * 32767.0f));
}

std::vector<std::uint8_t> wav_bytes(std::span<const float> samples) {
  std::vector<std::uint8_t> out(kWavHeaderBytes + 2 * samples.size());
  const auto header = wav_header(samples.size());
  std::memcpy(out.data(), header.data(), header.size());
  std::uint8_t* p = out.data() + kWavHeaderBytes;
  for (const float x : samples) {
    put_sample(p, x);
    p += 2;
  }
  return out;
}

Status<std::string> write_wav_file(const std::filesystem::path& path, std::span<const float> samples) {
  // Never write into, or remove, a device or FIFO that sits at the path.
  auto opened = open_regular_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!opened) return fail(opened.error());
  const int fd = opened.value();

  auto give_up = [&](int code) -> Status<std::string> {
    ::close(fd);
    ::unlink(path.c_str());
    return fail(os_error_text(code));
  };

  std::uint8_t buffer[kStreamBuffer];
  const auto header = wav_header(samples.size());
  std::memcpy(buffer, header.data(), header.size());
  std::size_t used = header.size();
  for (const float x : samples) {
    if (used + 2 > kStreamBuffer) {
      if (!write_all(fd, as_bytes(buffer, used))) return give_up(errno);
      used = 0;
    }
    put_sample(buffer + used, x);
    used += 2;
  }
  if (!write_all(fd, as_bytes(buffer, used))) return give_up(errno);
  // Some file systems report a full disk only when the file is closed.
  if (::close(fd) != 0) {
    const int code = errno;
    ::unlink(path.c_str());
    return fail(os_error_text(code));
  }
  return Ok{};
}

}  // namespace orvek
