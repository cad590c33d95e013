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
#include <string_view>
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
// Packets read from the start to find the first decoded sample before a seek.
constexpr int kOriginPackets = 64;
// FLAC frames decode independently; beyond four threads the resampler is
// the slower half and more only costs memory.
constexpr int kFlacThreads = 4;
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

// Mixes one decoded frame down to mono into `mono` (replacing what it held),
// sample i of every channel summed in channel order from -0.0 and divided by
// the channel count.
template <class T, bool kPlanar, class Convert>
void mix_frame(const AVFrame& frame, std::size_t channels, std::size_t first, std::size_t last,
               Convert convert, std::vector<float>& mono) {
  mono.resize(last - first);
  float* out = mono.data();
  if (channels == 1) {
    const T* in = reinterpret_cast<const T*>(frame.extended_data[0]);
    for (std::size_t i = first; i < last; ++i) *out++ = -0.0f + convert(in[i]);
    return;
  }
  if (channels == 2) {  // the common case, in a loop the compiler vectorises
    const T* left = reinterpret_cast<const T*>(frame.extended_data[0]);
    const T* right = kPlanar ? reinterpret_cast<const T*>(frame.extended_data[1]) : left + 1;
    constexpr std::size_t step = kPlanar ? 1 : 2;
    for (std::size_t i = first; i < last; ++i) {
      *out++ = (-0.0f + convert(left[i * step]) + convert(right[i * step])) / 2.0f;
    }
    return;
  }
  const float divisor = static_cast<float>(channels);
  for (std::size_t i = first; i < last; ++i) {
    float sum = -0.0f;
    for (std::size_t c = 0; c < channels; ++c) {
      const T v = kPlanar ? reinterpret_cast<const T*>(frame.extended_data[c])[i]
                          : reinterpret_cast<const T*>(frame.extended_data[0])[i * channels + c];
      sum += convert(v);
    }
    *out++ = sum / divisor;
  }
}

template <class T, class Convert>
void mix_frame(const AVFrame& frame, bool planar, int channels, std::size_t first, std::size_t last,
               Convert convert, std::vector<float>& mono) {
  const auto ch = static_cast<std::size_t>(channels);
  if (planar) mix_frame<T, true>(frame, ch, first, last, convert, mono);
  else mix_frame<T, false>(frame, ch, first, last, convert, mono);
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

// True where the demuxer's packet times after a seek are estimates: the WAV
// reader dates the packets of a non-PCM codec from the header's byte rate,
// which many encoders get wrong, and the Ogg reader dates the first packets
// after a seek from a block size it has not seen. Such files are read from
// the start and their frames counted instead.
bool positions_are_estimates(const AVFormatContext& format, const AVStream& stream) {
  const std::string_view name = format.iformat->name;
  if (name == "ogg") return true;
  if (name != "wav") return false;
  const AVCodecID id = stream.codecpar->codec_id;
  const bool pcm = id >= AV_CODEC_ID_PCM_S16LE && id < AV_CODEC_ID_ADPCM_IMA_QT;
  return !pcm;
}

// Frame threads where they were measured to pay (bench/run-audio: FLAC). The
// AAC and MP3 decoders have none; the other codecs stay on one thread.
int decoder_threads(AVCodecID id) {
  if (id == AV_CODEC_ID_FLAC) return kFlacThreads;
  return 1;
}

// One decode of one file: the steps of decode_media in order, each a member.
class MediaDecode {
 public:
  MediaDecode(const std::filesystem::path& path, const SourceRange& range, const std::atomic<bool>& cancel,
              const DecodeHooks& hooks, MonoSink& sink)
      : path_(path), shown_(display_path(path)), range_(range), cancel_(cancel), hooks_(hooks), sink_(sink) {}

  Status<EngineError> run() {
    quiet_library();
    if (auto s = open_file(); !s.ok()) return s;
    if (auto s = open_format(); !s.ok()) return s;
    if (auto s = choose_track(); !s.ok()) return s;
    if (auto s = open_decoder(); !s.ok()) return s;
    if (auto s = go_to_start(); !s.ok()) return s;
    if (auto s = read_packets(); !s.ok()) return s;
    if (mixed_ == 0) return fail(EngineError::no_audio_track(shown_));
    if (cancel_.load()) return fail(EngineError::cancelled());
    return Ok{};
  }

 private:
  Status<EngineError> unreadable(std::string message) const {
    return fail(EngineError::unreadable_audio(shown_, std::move(message)));
  }
  Status<EngineError> out_of_memory() const { return unreadable(library_error_text(AVERROR(ENOMEM))); }

  // Only regular files: a FIFO would hold the open for ever.
  Status<EngineError> open_file() {
    struct stat st {};
    auto opened = open_regular_file(path_, O_RDONLY | O_NOCTTY, 0, &st);
    if (!opened.ok()) return fail(EngineError::cannot_open(shown_, opened.error()));
    d_.file.fd = opened.value();
    file_size_ = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return Ok{};
  }

  // Our own AVIO over the file, then the probe with the whitelisted demuxers.
  Status<EngineError> open_format() {
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBuffer));
    if (buffer == nullptr) return out_of_memory();
    d_.io = avio_alloc_context(buffer, kIoBuffer, 0, &d_.file, read_file, nullptr, seek_file);
    if (d_.io == nullptr) {
      av_free(buffer);
      return out_of_memory();
    }
    d_.format = avformat_alloc_context();
    if (d_.format == nullptr) return out_of_memory();
    d_.format->pb = d_.io;

    // The file name only guides the probe through its extension.
    const std::optional<std::string> ext = extension_hint(path_);
    const std::string hint = ext ? "input." + *ext : std::string();
    AVDictionary* options = nullptr;
    av_dict_set(&options, "format_whitelist", kFormats, 0);
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    int ret = avformat_open_input(&d_.format, hint.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (ret < 0) {  // the context is freed already
      if (ret == AVERROR(EINVAL) || ret == AVERROR_INVALIDDATA) return unreadable(kProbeFailure);
      return unreadable(library_error_text(ret));
    }
    ret = avformat_find_stream_info(d_.format, nullptr);
    if (ret < 0) return unreadable(library_error_text(ret));
    return Ok{};
  }

  // The first audio track with a codec and a rate; the demuxer may skip the others unread.
  Status<EngineError> choose_track() {
    for (unsigned i = 0; i < d_.format->nb_streams; ++i) {
      const AVCodecParameters* par = d_.format->streams[i]->codecpar;
      if (stream_ == nullptr && par->codec_type == AVMEDIA_TYPE_AUDIO && par->codec_id != AV_CODEC_ID_NONE &&
          par->sample_rate > 0) {
        stream_ = d_.format->streams[i];
      } else {
        d_.format->streams[i]->discard = AVDISCARD_ALL;
      }
    }
    if (stream_ == nullptr) return fail(EngineError::no_audio_track(shown_));
    rate_ = static_cast<std::uint32_t>(stream_->codecpar->sample_rate);
    if (rate_ < kMinSourceRate || rate_ > kMaxSourceRate) {
      std::string message = "unsupported feature: sample rate of ";
      append_uint(message, rate_);
      message += " Hz";
      return unreadable(std::move(message));
    }
    time_base_ = stream_->time_base;
    counted_ = positions_are_estimates(*d_.format, *stream_);
    start_frame_ = saturate_i64(std::round(range_.source_in * rate_));
    if (range_.source_out) end_frame_ = saturate_i64(std::round(static_cast<double>(rate_) * *range_.source_out));
    return Ok{};
  }

  Status<EngineError> open_decoder() {
    const AVCodec* codec = hooks_.no_decoder ? nullptr : avcodec_find_decoder(stream_->codecpar->codec_id);
    if (codec == nullptr) return unreadable("unsupported feature: core (codec):unsupported codec");
    d_.codec = avcodec_alloc_context3(codec);
    if (d_.codec == nullptr) return out_of_memory();
    int ret = avcodec_parameters_to_context(d_.codec, stream_->codecpar);
    if (ret < 0) return unreadable(library_error_text(ret));
    d_.codec->pkt_timebase = stream_->time_base;
    const int threads = hooks_.decoder_threads > 0 ? hooks_.decoder_threads : decoder_threads(codec->id);
    if (threads > 1 && (codec->capabilities & AV_CODEC_CAP_FRAME_THREADS) != 0) {
      d_.codec->thread_count = threads;
      d_.codec->thread_type = FF_THREAD_FRAME;
    } else {
      d_.codec->thread_count = 1;
    }
    ret = hooks_.open_decoder_error != 0 ? hooks_.open_decoder_error : avcodec_open2(d_.codec, codec, nullptr);
    if (ret < 0) return unreadable(library_error_text(ret));
    d_.packet = av_packet_alloc();
    d_.frame = av_frame_alloc();
    if (d_.packet == nullptr || d_.frame == nullptr) return out_of_memory();
    return Ok{};
  }

  // Index 0 is the track's first decoded sample. Where positions after a seek
  // are exact, seek there (a little earlier: see the preroll); otherwise the
  // frames are counted from the start and those before the range dropped.
  Status<EngineError> go_to_start() {
    if (!(range_.source_in > 0.0) || counted_) return Ok{};
    if (time_base_.num <= 0 || time_base_.den <= 0) {
      return fail(seek_error(shown_, "seek error: invalid track id"));
    }
    if (auto s = find_origin(); !s.ok()) return s;
    const double ticks = range_.source_in * static_cast<double>(time_base_.den) / time_base_.num;
    const std::int64_t target = add_i64(*origin_, saturate_i64(std::round(ticks)));
    // Decoders such as MP3 and AAC need the frames before the first one they
    // give out: landing right on the target gives silence or noise for the
    // range's first tens of milliseconds. Land a little earlier; the frames
    // before the target are trimmed by their timestamps.
    const double preroll = kSeekPreroll * static_cast<double>(time_base_.den) / time_base_.num;
    const std::int64_t aim = std::max(*origin_, sub_i64(target, saturate_i64(std::round(preroll))));
    if (avformat_seek_file(d_.format, stream_->index, kMinI64, aim, target, 0) < 0) {
      return fail(seek_error(shown_, (d_.io->seekable & AVIO_SEEKABLE_NORMAL) != 0
                                         ? "seek error: requested seek timestamp is out-of-range for stream"
                                         : "seek error: stream is not seekable"));
    }
    avcodec_flush_buffers(d_.codec);
    next_index_ = start_frame_;
    return Ok{};
  }

  // The time of the first decoded sample, as a decode from the start sees it:
  // a first packet that decodes to nothing must not move index 0.
  Status<EngineError> find_origin() {
    for (int packets = 0; packets < kOriginPackets && !origin_; ++packets) {
      const int ret = av_read_frame(d_.format, d_.packet);
      if (ret < 0) break;  // the seek below reports what is wrong
      if (d_.packet->stream_index == stream_->index) avcodec_send_packet(d_.codec, d_.packet);
      av_packet_unref(d_.packet);
      take_origin_frames();
    }
    if (!origin_ && avcodec_send_packet(d_.codec, nullptr) >= 0) take_origin_frames();
    if (!origin_) origin_ = start_time();
    return Ok{};
  }

  void take_origin_frames() {
    while (avcodec_receive_frame(d_.codec, d_.frame) >= 0) {
      if (!origin_ && d_.frame->nb_samples > 0) origin_ = origin_of(*d_.frame);
      av_frame_unref(d_.frame);
    }
  }

  std::int64_t start_time() const { return stream_->start_time != AV_NOPTS_VALUE ? stream_->start_time : 0; }

  // Never before the track's declared start: frames dated earlier (priming)
  // stay out of the range.
  std::int64_t origin_of(const AVFrame& f) const {
    if (f.best_effort_timestamp == AV_NOPTS_VALUE) return start_time();
    if (stream_->start_time == AV_NOPTS_VALUE) return f.best_effort_timestamp;
    return std::max(f.best_effort_timestamp, stream_->start_time);
  }

  // The index of the frame's first sample in the track.
  std::int64_t frame_index(const AVFrame& f) {
    if (counted_ || f.best_effort_timestamp == AV_NOPTS_VALUE) return next_index_;
    if (!origin_) origin_ = origin_of(f);
    return av_rescale_q(sub_i64(f.best_effort_timestamp, *origin_), time_base_,
                        AVRational{.num = 1, .den = static_cast<int>(rate_)});
  }

  // Mixes the frame's samples inside the range and hands them on.
  Status<EngineError> take_frame() {
    const AVFrame& f = *d_.frame;
    const int channels = f.ch_layout.nb_channels;
    const std::int64_t count = f.nb_samples;
    if (count <= 0) return Ok{};
    const std::int64_t index = frame_index(f);
    next_index_ = add_i64(index, count);
    if (channels <= 0) return Ok{};
    // Frames [first, last) of this one fall in the range.
    std::int64_t first = 0;
    if (index < start_frame_) first = std::min(count, sub_i64(start_frame_, index));
    std::int64_t last = count;
    if (end_frame_) {
      if (index >= *end_frame_) last = 0;
      else last = std::min(count, sub_i64(*end_frame_, index));
      if (next_index_ >= *end_frame_) reached_end_ = true;
    }
    if (first >= last) return Ok{};
    if (!mix_any(f, channels, static_cast<std::size_t>(first), static_cast<std::size_t>(last), mono_)) {
      return unreadable("unsupported feature: sample format");
    }
    if (mixed_ == 0) {
      const std::uint64_t expected = expected_output(*d_.format, *stream_, range_, file_size_);
      if (auto s = sink_.start(rate_, expected); !s.ok()) return s;
    }
    mixed_ += mono_.size();
    return sink_.push(mono_);
  }

  // Every frame the decoder has ready. Malformed data drops the packet it came
  // from (the decoder discards it); the bound keeps a decoder that repeats an
  // error without taking input from holding the loop.
  Status<EngineError> receive_frames() {
    for (int malformed = 0; malformed < 64;) {
      const int r = avcodec_receive_frame(d_.codec, d_.frame);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return Ok{};
      if (is_malformed(r)) {
        ++malformed;
        continue;
      }
      if (r < 0) return unreadable(library_error_text(r));
      auto s = take_frame();
      av_frame_unref(d_.frame);
      if (!s.ok() || reached_end_) return s;
    }
    return Ok{};
  }

  // One packet of the chosen track into the decoder, and what comes out.
  Status<EngineError> decode_packet(std::uint64_t number) {
    int ret = hooks_.decode_error_at == number ? hooks_.decode_error : avcodec_send_packet(d_.codec, d_.packet);
    if (ret == AVERROR(EAGAIN)) {  // frames still waiting: take them, then the packet
      if (auto s = receive_frames(); !s.ok()) return s;
      ret = reached_end_ ? 0 : avcodec_send_packet(d_.codec, d_.packet);
    }
    av_packet_unref(d_.packet);
    if (is_malformed(ret)) return Ok{};
    if (ret < 0) return unreadable(library_error_text(ret));
    return receive_frames();
  }

  Status<EngineError> read_packets() {
    std::uint64_t packets = 0;
    bool at_eof = false;
    while (!reached_end_) {
      ++packets;
      if (hooks_.on_packet) hooks_.on_packet(packets);
      if (packets % kCancelEvery == 0 && cancel_.load()) return fail(EngineError::cancelled());

      const int ret = hooks_.read_error_at == packets ? hooks_.read_error : av_read_frame(d_.format, d_.packet);
      if (ret == AVERROR_EOF || ret == AVERROR_INPUT_CHANGED) {
        at_eof = ret == AVERROR_EOF;
        break;
      }
      if (ret < 0) return unreadable(library_error_text(ret));
      if (d_.packet->stream_index != stream_->index) {
        av_packet_unref(d_.packet);
        continue;
      }
      if (auto s = decode_packet(packets); !s.ok()) return s;
    }
    // Frames the decoder still holds at the end of the file.
    if (at_eof && avcodec_send_packet(d_.codec, nullptr) >= 0) return receive_frames();
    return Ok{};
  }

  const std::filesystem::path& path_;
  const std::string shown_;
  const SourceRange& range_;
  const std::atomic<bool>& cancel_;
  const DecodeHooks& hooks_;
  MonoSink& sink_;

  Decoder d_;
  std::uint64_t file_size_ = 0;
  AVStream* stream_ = nullptr;
  std::uint32_t rate_ = 0;
  AVRational time_base_{.num = 0, .den = 1};
  bool counted_ = false;
  std::optional<std::int64_t> origin_;  // in the track's time base
  std::int64_t start_frame_ = 0;
  std::optional<std::int64_t> end_frame_;
  std::int64_t next_index_ = 0;  // frames without a timestamp follow the previous one
  std::vector<float> mono_;      // one frame's mix, reused
  std::uint64_t mixed_ = 0;
  bool reached_end_ = false;
};

Status<EngineError> decode_into(const std::filesystem::path& path, const SourceRange& range,
                                const std::atomic<bool>& cancel, const DecodeHooks& hooks, MonoSink& sink) {
  return MediaDecode(path, range, cancel, hooks, sink).run();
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
  return SourceAudio{.samples = std::move(sink.samples), .rate = sink.rate};
}

}  // namespace orvek
