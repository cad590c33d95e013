// Media decoding on libavformat/libavcodec: our own file handle under a custom
// AVIO, a whitelist of demuxers, the first audio track, range seek and trim,
// mix-down to mono, and the frames streamed into a sink as they come.

#include "engine/audio.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

#include "base/fs.h"
#include "base/numtext.h"
#include "base/utf8.h"

namespace orvek {
namespace {

// Seconds decoded before a range's start after a seek (see the seek).
constexpr double kSeekPreroll = 0.25;
constexpr int kIoBuffer = 65536;
constexpr std::uint64_t kCancelEvery = 256;
// Only the formats the system reads: any other demuxer (ffconcat, HLS, image
// sequences) could open further files named inside the input.
constexpr const char* kFormats = "mov,mp4,m4a,3gp,3g2,mj2,mp3,flac,ogg,wav,aiff,aac";
constexpr const char* kProbeFailure = "unsupported feature: core (probe): no suitable format reader found";
// Reserving for the expected output is only worth it up to here; beyond, the
// buffer grows as usual.
constexpr double kMaxReserveSeconds = 3.0 * 3600.0;
// No codec the system reads yields more than this many 16 kHz samples per byte
// at a sane bit rate; a larger estimate comes from a lying header.
constexpr std::uint64_t kMaxSamplesPerByte = 64;

constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinI64 = std::numeric_limits<std::int64_t>::min();

std::int64_t add_i64(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMaxI64 : kMinI64;
  return r;
}

std::int64_t sub_i64(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kMaxI64 : kMinI64;
  return r;
}

void quiet_library() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

std::string av_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// The library's error as one of the user-visible kinds.
std::string library_error_text(int code) {
  if (code == AVERROR(ENOMEM)) return "limit reached: " + av_text(code);
  if (code == AVERROR_PATCHWELCOME || code == AVERROR(ENOSYS) || code == AVERROR_DECODER_NOT_FOUND ||
      code == AVERROR_DEMUXER_NOT_FOUND || code == AVERROR_STREAM_NOT_FOUND) {
    return "unsupported feature: " + av_text(code);
  }
  if (code == AVERROR_INPUT_CHANGED) return "decoder needs to be reset";
  // Plain errno values (AVERROR(e) is -e); the library's own tags are far larger.
  if (code < 0 && code > -4096) return os_error_text(-code);
  return "malformed stream: " + av_text(code);
}

// Decoders report damaged packets with either code.
bool is_malformed(int code) { return code == AVERROR_INVALIDDATA || code == AVERROR(EINVAL); }

std::optional<std::string> extension_hint(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return std::nullopt;
  return ext;
}

struct FileSource {
  int fd = -1;
};

int read_file(void* opaque, std::uint8_t* buf, int size) {
  auto* src = static_cast<FileSource*>(opaque);
  for (;;) {
    const ssize_t n = ::read(src->fd, buf, static_cast<std::size_t>(size));
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return AVERROR_EOF;
    if (errno == EINTR) continue;
    return AVERROR(errno);
  }
}

std::int64_t seek_file(void* opaque, std::int64_t offset, int whence) {
  auto* src = static_cast<FileSource*>(opaque);
  whence &= ~AVSEEK_FORCE;
  if (whence == AVSEEK_SIZE) {
    struct stat st {};
    if (::fstat(src->fd, &st) != 0) return AVERROR(errno);
    return st.st_size;
  }
  const off_t at = ::lseek(src->fd, static_cast<off_t>(offset), whence);
  if (at < 0) return AVERROR(errno);
  return at;
}

// Everything one decode holds; released on every way out.
struct Decoder {
  FileSource file;
  AVIOContext* io = nullptr;
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;

  Decoder() = default;
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  ~Decoder() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);  // leaves our custom AVIO alone
    if (io != nullptr) {
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
    if (file.fd >= 0) ::close(file.fd);
  }
};

// Mixes one decoded frame down to mono, sample i of every channel summed in
// channel order from -0.0 and divided by the channel count.
template <class T, class Convert>
void mix_frame(const AVFrame& frame, bool planar, int channels, std::size_t first, std::size_t last,
               Convert convert, std::vector<float>& mono) {
  const float divisor = static_cast<float>(channels);
  const auto ch = static_cast<std::size_t>(channels);
  for (std::size_t i = first; i < last; ++i) {
    float sum = -0.0f;
    for (std::size_t c = 0; c < ch; ++c) {
      const T v = planar ? reinterpret_cast<const T*>(frame.extended_data[c])[i]
                         : reinterpret_cast<const T*>(frame.extended_data[0])[i * ch + c];
      sum += convert(v);
    }
    mono.push_back(sum / divisor);
  }
}

float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.0f; }

float double_to_float(double v) {
  if (!std::isfinite(v)) return 0.0f;
  constexpr double kMax = std::numeric_limits<float>::max();
  return static_cast<float>(std::clamp(v, -kMax, kMax));
}

// False for a sample format that no audio decoder should give.
bool mix_any(const AVFrame& frame, int channels, std::size_t first, std::size_t last,
             std::vector<float>& mono) {
  const auto format = static_cast<AVSampleFormat>(frame.format);
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8:
      mix_frame<std::uint8_t>(frame, planar, channels, first, last,
                              [](std::uint8_t v) { return (static_cast<float>(v) - 128.0f) / 128.0f; },
                              mono);
      return true;
    case AV_SAMPLE_FMT_S16:
      mix_frame<std::int16_t>(frame, planar, channels, first, last,
                              [](std::int16_t v) { return static_cast<float>(v) / 32768.0f; }, mono);
      return true;
    case AV_SAMPLE_FMT_S32:
      mix_frame<std::int32_t>(frame, planar, channels, first, last,
                              [](std::int32_t v) { return static_cast<float>(v) / 2147483648.0f; },
                              mono);
      return true;
    case AV_SAMPLE_FMT_S64:
      mix_frame<std::int64_t>(
          frame, planar, channels, first, last,
          [](std::int64_t v) { return static_cast<float>(static_cast<double>(v) / 9223372036854775808.0); },
          mono);
      return true;
    // Non-finite values would spread through a whole block of the converter.
    case AV_SAMPLE_FMT_FLT:
      mix_frame<float>(frame, planar, channels, first, last, finite_or_zero, mono);
      return true;
    case AV_SAMPLE_FMT_DBL:
      mix_frame<double>(frame, planar, channels, first, last, double_to_float, mono);
      return true;
    default:
      return false;
  }
}

// Where the mono samples of the range go.
class MonoSink {
 public:
  virtual ~MonoSink() = default;
  virtual Status<EngineError> start(std::uint32_t rate, std::uint64_t expected_16k) = 0;
  virtual Status<EngineError> push(std::span<const float> samples) = 0;
};

class ResampleSink final : public MonoSink {
 public:
  explicit ResampleSink(const ResamplerFactory& factory) : factory_(factory) {}
  Status<EngineError> start(std::uint32_t rate, std::uint64_t expected_16k) override {
    auto made = Resampler16k::create(rate, factory_);
    if (!made.ok()) return fail(std::move(made).error());
    resampler_.emplace(std::move(made).value());
    resampler_->reserve(static_cast<std::size_t>(expected_16k));
    return Ok{};
  }
  Status<EngineError> push(std::span<const float> samples) override { return resampler_->push(samples); }
  EngineResult<std::vector<float>> finish() { return resampler_->finish(); }

 private:
  const ResamplerFactory& factory_;
  std::optional<Resampler16k> resampler_;
};

// The 16 kHz samples the decode is expected to give, from what the container
// declares, bounded by the file's size.
std::uint64_t expected_output(const AVFormatContext& format, const AVStream& stream,
                              const SourceRange& range, std::uint64_t file_size) {
  double seconds = 0.0;
  if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0 && stream.time_base.den > 0) {
    seconds = static_cast<double>(stream.duration) * av_q2d(stream.time_base);
  } else if (format.duration != AV_NOPTS_VALUE && format.duration > 0) {
    seconds = static_cast<double>(format.duration) / AV_TIME_BASE;
  }
  if (range.source_out) seconds = std::min(seconds, *range.source_out);
  if (range.source_in > 0.0) seconds -= range.source_in;
  if (!(seconds > 0.0)) return 0;
  seconds = std::min(seconds + 1.0 + seconds * 0.005, kMaxReserveSeconds);
  const std::uint64_t estimate = saturate_u64(seconds * kEngineRate);
  const std::uint64_t bound = file_size > std::numeric_limits<std::uint64_t>::max() / kMaxSamplesPerByte
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : file_size * kMaxSamplesPerByte;
  return std::min(estimate, bound);
}

Status<EngineError> decode_into(const std::filesystem::path& path, const SourceRange& range,
                                const std::atomic<bool>& cancel, const DecodeHooks& hooks,
                                MonoSink& sink) {
  quiet_library();
  const std::string shown = display_path(path);
  Decoder d;

  // O_NONBLOCK: a FIFO must not hold the open for ever; fstat then refuses it.
  d.file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (d.file.fd < 0) {
    const int code = errno;
    return fail(EngineError::cannot_open(shown, os_error_text(code)));
  }
  struct stat st {};
  if (::fstat(d.file.fd, &st) != 0) {
    const int code = errno;
    return fail(EngineError::cannot_open(shown, os_error_text(code)));
  }
  if (S_ISDIR(st.st_mode)) return fail(EngineError::cannot_open(shown, os_error_text(EISDIR)));
  if (!S_ISREG(st.st_mode)) return fail(EngineError::cannot_open(shown, "not a regular file"));
  const std::uint64_t file_size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;

  auto unreadable = [&](std::string message) {
    return fail(EngineError::unreadable_audio(shown, std::move(message)));
  };
  auto out_of_memory = [&] { return unreadable(library_error_text(AVERROR(ENOMEM))); };

  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBuffer));
  if (buffer == nullptr) return out_of_memory();
  d.io = avio_alloc_context(buffer, kIoBuffer, 0, &d.file, read_file, nullptr, seek_file);
  if (d.io == nullptr) {
    av_free(buffer);
    return out_of_memory();
  }
  d.format = avformat_alloc_context();
  if (d.format == nullptr) return out_of_memory();
  d.format->pb = d.io;

  // The file name only guides the probe through its extension.
  const std::optional<std::string> ext = extension_hint(path);
  const std::string hint = ext ? "input." + *ext : std::string();
  AVDictionary* options = nullptr;
  av_dict_set(&options, "format_whitelist", kFormats, 0);
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  int ret = avformat_open_input(&d.format, hint.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (ret < 0) {  // the context is freed already
    if (ret == AVERROR(EINVAL) || ret == AVERROR_INVALIDDATA) return unreadable(kProbeFailure);
    return unreadable(library_error_text(ret));
  }
  ret = avformat_find_stream_info(d.format, nullptr);
  if (ret < 0) return unreadable(library_error_text(ret));

  AVStream* stream = nullptr;
  for (unsigned i = 0; i < d.format->nb_streams; ++i) {
    const AVCodecParameters* par = d.format->streams[i]->codecpar;
    if (stream == nullptr && par->codec_type == AVMEDIA_TYPE_AUDIO && par->codec_id != AV_CODEC_ID_NONE &&
        par->sample_rate > 0) {
      stream = d.format->streams[i];
    } else {
      d.format->streams[i]->discard = AVDISCARD_ALL;  // the demuxer may skip them unread
    }
  }
  if (stream == nullptr) return fail(EngineError::no_audio_track(shown));
  const auto rate = static_cast<std::uint32_t>(stream->codecpar->sample_rate);
  if (rate < kMinSourceRate || rate > kMaxSourceRate) {
    std::string message = "unsupported feature: sample rate of ";
    append_uint(message, rate);
    message += " Hz";
    return unreadable(std::move(message));
  }

  const AVCodec* codec = hooks.no_decoder ? nullptr : avcodec_find_decoder(stream->codecpar->codec_id);
  if (codec == nullptr) return unreadable("unsupported feature: core (codec):unsupported codec");
  d.codec = avcodec_alloc_context3(codec);
  if (d.codec == nullptr) return out_of_memory();
  ret = avcodec_parameters_to_context(d.codec, stream->codecpar);
  if (ret < 0) return unreadable(library_error_text(ret));
  d.codec->pkt_timebase = stream->time_base;
  ret = hooks.open_decoder_error != 0 ? hooks.open_decoder_error : avcodec_open2(d.codec, codec, nullptr);
  if (ret < 0) return unreadable(library_error_text(ret));

  // Index 0 is the track's first sample: its start time is the origin of
  // frame indices and of the seek target alike.
  const AVRational time_base = stream->time_base;
  const std::int64_t origin = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
  if (range.source_in > 0.0) {
    if (time_base.num <= 0 || time_base.den <= 0) {
      return fail(seek_error(shown, "seek error: invalid track id"));
    }
    const double ticks = range.source_in * static_cast<double>(time_base.den) / time_base.num;
    const std::int64_t target = add_i64(origin, saturate_i64(std::round(ticks)));
    // Decoders such as MP3 and AAC need the frames before the first one they
    // give out: landing right on the target gives silence or noise for the
    // range's first tens of milliseconds. Land a little earlier; the frames
    // before the target are trimmed by their timestamps.
    const double preroll = kSeekPreroll * static_cast<double>(time_base.den) / time_base.num;
    const std::int64_t aim = std::max(origin, sub_i64(target, saturate_i64(std::round(preroll))));
    if (avformat_seek_file(d.format, stream->index, kMinI64, aim, target, 0) < 0) {
      return fail(seek_error(shown, (d.io->seekable & AVIO_SEEKABLE_NORMAL) != 0
                                        ? "seek error: requested seek timestamp is out-of-range for stream"
                                        : "seek error: stream is not seekable"));
    }
    avcodec_flush_buffers(d.codec);
  }
  const std::int64_t start_frame = saturate_i64(std::round(range.source_in * rate));
  const std::optional<std::int64_t> end_frame =
      range.source_out ? std::optional(saturate_i64(std::round(static_cast<double>(rate) * *range.source_out)))
                       : std::nullopt;

  d.packet = av_packet_alloc();
  d.frame = av_frame_alloc();
  if (d.packet == nullptr || d.frame == nullptr) return out_of_memory();

  std::vector<float> mono;  // one frame's mix, reused
  std::uint64_t mixed = 0;
  bool started = false;
  bool reached_end = false;
  // Frames without a timestamp follow the previous one.
  std::int64_t next_index = range.source_in > 0.0 ? start_frame : 0;

  auto take_frame = [&]() -> Status<EngineError> {
    const AVFrame& f = *d.frame;
    const int channels = f.ch_layout.nb_channels;
    const std::int64_t count = f.nb_samples;
    std::int64_t index = next_index;
    if (f.best_effort_timestamp != AV_NOPTS_VALUE) {
      index = av_rescale_q(sub_i64(f.best_effort_timestamp, origin), time_base,
                           AVRational{1, static_cast<int>(rate)});
    }
    next_index = add_i64(index, count);
    if (channels <= 0 || count <= 0) return Ok{};
    // Frames [first, last) of this one fall in the range.
    std::int64_t first = 0;
    if (index < start_frame) first = std::min(count, sub_i64(start_frame, index));
    std::int64_t last = count;
    if (end_frame) {
      if (index >= *end_frame) last = 0;
      else last = std::min(count, sub_i64(*end_frame, index));
      if (next_index >= *end_frame) reached_end = true;
    }
    if (first >= last) return Ok{};
    mono.clear();
    if (!mix_any(f, channels, static_cast<std::size_t>(first), static_cast<std::size_t>(last), mono)) {
      return unreadable("unsupported feature: sample format");
    }
    if (!started) {
      if (auto s = sink.start(rate, expected_output(*d.format, *stream, range, file_size)); !s.ok()) return s;
      started = true;
    }
    mixed += mono.size();
    return sink.push(mono);
  };

  // Every frame the decoder has ready. Malformed data drops the packet it came
  // from (the decoder discards it); the bound keeps a decoder that repeats an
  // error without taking input from holding the loop.
  auto receive_frames = [&]() -> Status<EngineError> {
    for (int malformed = 0; malformed < 64;) {
      const int r = avcodec_receive_frame(d.codec, d.frame);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return Ok{};
      if (is_malformed(r)) {
        ++malformed;
        continue;
      }
      if (r < 0) return unreadable(library_error_text(r));
      auto s = take_frame();
      av_frame_unref(d.frame);
      if (!s.ok() || reached_end) return s;
    }
    return Ok{};
  };

  std::uint64_t packets = 0;
  bool at_eof = false;
  while (!reached_end) {
    ++packets;
    if (hooks.on_packet) hooks.on_packet(packets);
    if (packets % kCancelEvery == 0 && cancel.load()) return fail(EngineError::cancelled());

    ret = hooks.read_error_at == packets ? hooks.read_error : av_read_frame(d.format, d.packet);
    if (ret == AVERROR_EOF || ret == AVERROR_INPUT_CHANGED) {
      at_eof = ret == AVERROR_EOF;
      break;
    }
    if (ret < 0) return unreadable(library_error_text(ret));
    if (d.packet->stream_index != stream->index) {
      av_packet_unref(d.packet);
      continue;
    }
    ret = hooks.decode_error_at == packets ? hooks.decode_error : avcodec_send_packet(d.codec, d.packet);
    if (ret == AVERROR(EAGAIN)) {  // frames still waiting: take them, then the packet
      if (auto s = receive_frames(); !s.ok()) return s;
      ret = reached_end ? 0 : avcodec_send_packet(d.codec, d.packet);
    }
    av_packet_unref(d.packet);
    if (is_malformed(ret)) continue;
    if (ret < 0) return unreadable(library_error_text(ret));
    if (auto s = receive_frames(); !s.ok()) return s;
  }
  // Frames the decoder still holds at the end of the file.
  if (at_eof && avcodec_send_packet(d.codec, nullptr) >= 0) {
    if (auto s = receive_frames(); !s.ok()) return s;
  }

  if (mixed == 0) return fail(EngineError::no_audio_track(shown));
  if (cancel.load()) return fail(EngineError::cancelled());
  return Ok{};
}

}  // namespace

EngineError seek_error(std::string path_text, std::string_view failure) {
  std::string message = "seek: ";
  message += failure;
  return EngineError::unreadable_audio(std::move(path_text), std::move(message));
}

EngineResult<std::vector<float>> decode_media(const std::filesystem::path& path, const SourceRange& range,
                                              const std::atomic<bool>& cancel, const DecodeHooks& hooks) {
  ResampleSink sink(hooks.make_resampler);
  if (auto s = decode_into(path, range, cancel, hooks, sink); !s.ok()) return fail(std::move(s).error());
  return sink.finish();
}

EngineResult<SourceAudio> decode_media_at_source_rate(const std::filesystem::path& path,
                                                      const SourceRange& range,
                                                      const std::atomic<bool>& cancel,
                                                      const DecodeHooks& hooks) {
  struct RateSink final : MonoSink {
    Status<EngineError> start(std::uint32_t r, std::uint64_t) override {
      rate = r;
      return Ok{};
    }
    Status<EngineError> push(std::span<const float> s) override {
      samples.insert(samples.end(), s.begin(), s.end());
      return Ok{};
    }
    std::vector<float> samples;
    std::uint32_t rate = 0;
  } sink;
  if (auto s = decode_into(path, range, cancel, hooks, sink); !s.ok()) return fail(std::move(s).error());
  return SourceAudio{std::move(sink.samples), sink.rate};
}

}  // namespace orvek
