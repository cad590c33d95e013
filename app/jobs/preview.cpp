/*
 * Decodes a media file's audio into a cached WAV and hands its path to the page. The file name is
 * a hash of the source's path, size and modification time, so a changed source gets a new name and
 * misses the cache. preview_audio calls build_preview_wav, which holds one process-wide lock while
 * build_locked looks for a complete cached file or makes a new one. Only a finished file gets the
 * ".wav" name, by a rename at the end.
 */
#include "app/jobs/preview.h"

#include "app/jobs/preview_test_hooks.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json_record.h"
#include "engine/audio.h"

namespace orvek {

namespace {

constexpr std::size_t kNameHexChars = 24;

// Two builds at once would delete each other's files.
std::mutex g_build_lock;

// Atomic because set_preview_sample_limit may change it without taking the build lock.
std::atomic<std::uint64_t> g_sample_limit{kMaxPreviewSamples};

// Little-endian, the byte order of WAV size fields: bytes 24 01 00 00 (hex) give 0x124 = 292. Each
// byte is widened before its shift so that the top one cannot reach a sign bit.
std::uint32_t read_u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// A regular file whose size matches the data size in its header: a file cut
// short (a power failure during the rename's write-back) is not reused.
bool complete_preview(const std::filesystem::path& file) {
  struct stat info {};
  auto opened = open_regular_file(file, O_RDONLY, 0, &info);
  if (!opened.ok()) return false;
  const int fd = *opened;
  std::array<unsigned char, kWavHeaderBytes> header{};
  std::size_t got = 0;
  // A read may return fewer bytes than asked or be interrupted by a signal, so it repeats until
  // the header is full, the file ends or a real error comes.
  while (got < header.size()) {
    const ssize_t n = ::read(fd, header.data() + got, header.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got < header.size()) return false;
  // Bytes 40 to 43 hold the data size. With 32000 there, the file must be exactly kWavHeaderBytes
  // + 32000 bytes long.
  const std::uint64_t data = read_u32(header.data() + 40);
  return static_cast<std::uint64_t>(info.st_size) == kWavHeaderBytes + data;
}

// Every entry removed as a file; a sub-folder, or an entry that cannot go, stays.
void empty_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return;
  for (const auto& entry : it) ::unlink(entry.path().c_str());
}

// The caller must hold g_build_lock. A source that cannot be examined fails before the folder is
// touched, but the folder is emptied before decoding, so a later failure also costs the previously
// cached preview.
Result<std::filesystem::path, std::string> build_locked(const std::string& path, const std::filesystem::path& folder) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fail(os_error_text(errno));
  const std::string name = preview_file_name(
      preview_key_text(path, static_cast<std::uint64_t>(info.st_size), info.st_mtim));
  const std::filesystem::path target = folder / name;
  if (complete_preview(target)) return target;

  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(os_error_text(ec.value()));
  empty_folder(folder);

  const std::atomic<bool> never{false};
  auto decoded = decode_media(path, SourceRange{}, never);
  if (!decoded.ok()) return fail(decoded.error().display());
  // The sample count is known only after decoding; checking it here keeps an oversized WAV from
  // being written.
  if (auto fits = check_preview_length(decoded->size()); !fits.ok()) return fail(fits.error());

  // The same folder as the target, so the rename stays on one file system and replaces the name in
  // one step.
  const std::filesystem::path temp = folder / (name.substr(0, kNameHexChars) + ".tmp");
  // write_wav_file removes its partial file on failure.
  if (auto written = write_wav_file(temp, *decoded); !written.ok()) return fail(written.error());
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    // Saved first, because unlink may overwrite errno.
    const int code = errno;
    ::unlink(temp.c_str());  // a long preview's temporary file is hundreds of MB
    return fail(os_error_text(code));
  }
  return target;
}

}  // namespace

Status<std::string> check_preview_length(std::uint64_t samples) {
  // At the default limit 2147483629, 36 + 2n is 4294967294 and still fits 32 bits; one more sample
  // makes it 4294967296, which does not.
  if (samples > g_sample_limit.load()) return fail(std::string(kPreviewTooLong));
  return Ok{};
}

void set_preview_sample_limit(std::optional<std::uint64_t> samples) {
  g_sample_limit.store(samples.value_or(kMaxPreviewSamples));
}

std::filesystem::path preview_dir(const AppState& st) {
  const std::filesystem::path parent = st.models_dir.parent_path();
  // "/data/models" gives "/data/preview"; a bare "models" has no parent and gives
  // "models/preview".
  return (parent.empty() ? st.models_dir : parent) / "preview";
}

std::string preview_key_text(std::string_view path, std::uint64_t size, const std::timespec& mtime) {
  std::string text(path);
  text += '\n';
  text += std::to_string(size);
  text += '\n';
  // Seconds and the nine nanosecond digits side by side: the exact decimal
  // of the whole nanoseconds, without a 128-bit product.
  if (mtime.tv_sec < 0 || mtime.tv_nsec < 0) {
    text += '0';
  } else if (mtime.tv_sec == 0) {
    text += std::to_string(mtime.tv_nsec);
  } else {
    char nanos[16];
    // The padding keeps times distinct: 5 s and 7 ns gives "5000000007", where unpadded digits
    // would give "57", the same as 5 s and...
    std::snprintf(nanos, sizeof nanos, "%09ld", static_cast<long>(mtime.tv_nsec % 1000000000L));
    text += std::to_string(mtime.tv_sec);
    text += nanos;
  }
  return text;
}

std::string preview_file_name(std::string_view key_text) {
  return sha256_hex(key_text).substr(0, kNameHexChars) + ".wav";
}

Result<std::filesystem::path, std::string> build_preview_wav(const std::string& path,
                                                             const std::filesystem::path& folder) {
  // Held through the decoding too: a second request for the same unchanged file waits, then finds
  // the finished preview.
  std::lock_guard lock(g_build_lock);
  return build_locked(path, folder);
}

Result<std::string, std::string> preview_audio(JobsHost& host, const AppState& st, const std::string& path) {
  try {
    auto built = build_preview_wav(path, preview_dir(st));
    if (!built.ok()) return fail(std::move(built).error());
    // A refusal fails the command but leaves the preview cached.
    if (auto allowed = host.allow_asset(*built); !allowed.ok()) return fail(allowed.error());
    return json::to_compact(built->string());
  } catch (const std::exception& e) {
    return fail("The preview could not be made: " + std::string(e.what()) + ".");
  } catch (...) {
    return fail(std::string("The preview could not be made."));
  }
}

}  // namespace orvek
