#include "app/video/export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <iostream>
#include <system_error>

#include "app/analytics/analytics.h"
#include "app/fonts/fonts.h"
#include "app/state/state.h"
#include "app/video/tool.h"
#include "app/window/event_names.h"
#include "base/fs.h"
#include "base/json_record.h"
#include "base/numtext.h"
#include "base/thread.h"
#include "base/utf8.h"
#include "engine/writers.h"
#include "platform/process.h"

namespace orvek {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPipeBuffer = 8 * 1024;

struct PathParts {
  bool rooted = false;
  std::vector<std::string_view> parts;
};

PathParts split_path(std::string_view p) {
  PathParts out;
  auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  out.rooted = !p.empty() && is_sep(p.front());
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && is_sep(p[i])) ++i;
    std::size_t j = i;
    while (j < p.size() && !is_sep(p[j])) ++j;
    if (j > i) out.parts.push_back(p.substr(i, j - i));
    i = j;
  }
  return out;
}

bool is_drive(std::string_view part) {
  return part.size() == 2 && part[1] == ':' &&
         ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
}

// The whole standard error text; empty when it is not UTF-8 or the read fails.
std::string drain_text(int fd) {
  std::string text;
  char buffer[kPipeBuffer];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) text.clear();
    break;
  }
  ::close(fd);
  if (!is_valid_utf8(text)) text.clear();
  return text;
}

// Reads `fd` to its end and hands each line (without its "\n") to `on_line`
// until it returns false. A last line without its line end still counts.
void read_lines(int fd, const std::function<bool(std::string_view)>& on_line) {
  std::string pending;
  char buffer[kPipeBuffer];
  bool reading = true;
  while (reading) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0 && !pending.empty()) on_line(pending);
      break;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; reading && (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      reading = on_line(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
  }
}

struct EncoderEnd {
  int exit_code = 0;
};

// What an export leaves until it succeeds: the work folder (removed on
// every way out) and the encoder's output (kept only once moved to `dest`).
struct Leftovers {
  fs::path work;
  fs::path output;
  ~Leftovers() {
    if (!output.empty()) ::unlink(output.c_str());
    if (!work.empty()) remove_tree(work);
  }
};

// Runs the encoder to its end, sending progress. A child ended by a signal
// counts as a failed run (exit code -1).
Result<EncoderEnd, std::string> run_encoder(const VideoExportJob& job, const fs::path& encoder,
                                            const fs::path& work, const fs::path& output, std::string& err_text) {
  std::vector<std::string> argv = {encoder.string()};
  for (auto& a : encoder_arguments(job.source, output.string())) argv.push_back(std::move(a));
  auto child = platform::spawn_piped(argv, work);
  if (!child) return fail(child.error());
  platform::PipedChild& encoder_process = **child;

  // The reader owns its pipe and closes it: a close from here while it
  // reads could hit a reused descriptor.
  const int err_fd = encoder_process.take_stderr();
  auto err_result = std::make_shared<std::string>();
  auto reader = start_thread([err_fd, err_result] { *err_result = drain_text(err_fd); });
  if (!reader) ::close(err_fd);
  // On a throw the encoder ends before the reader is joined, so its pipe
  // closes; after the wait this does nothing.
  struct EndedAtExit {
    platform::PipedChild& child;
    ~EndedAtExit() { child.kill(); }
  } ended_at_exit{encoder_process};

  // Closed on every way out, a throw included.
  const UniqueFd out_fd(encoder_process.take_stdout());
  const std::atomic<bool>& cancel = *job.state->video_cancel;
  // False once a cancel was seen: the encoder is then ended and not read further.
  auto handle_line = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (cancel.load()) {
      encoder_process.kill();
      return false;
    }
    if (auto value = progress_of_line(line, job.duration); value && job.emit) {
      job.emit(events::kVideoProgress, json::to_compact(*value));
    }
    return true;
  };
  read_lines(out_fd.get(), handle_line);

  auto code = encoder_process.wait();
  if (reader) reader->join();
  err_text = *err_result;
  if (code) return EncoderEnd{*code};
  // A signal is the child's own end; anything else is a failure to wait.
  if (encoder_process.ended_by_signal()) return EncoderEnd{-1};
  return fail(code.error());
}

Result<std::string, std::string> export_steps(const VideoExportJob& job) {
  const fs::path data_folder = video_data_folder(job.state->models_dir);
  const fs::path encoder = ffmpeg_tool_path(data_folder);
  if (!encoder_installed(encoder)) return fail(std::string(kEncoderNotInstalledText));

  const fs::path output = partial_output_path(job.dest);
  // The encoder writes its output while it reads the source, and a failed
  // run deletes the output; the move replaces `dest`. Either one being the
  // source, under any name, would lose the original.
  if (same_path_text(job.source, job.dest) || same_path_text(job.source, output.string()) ||
      same_existing_file(job.source, job.dest) || same_existing_file(job.source, output)) {
    return fail(std::string(kSameVideoText));
  }

  const fs::path work = data_folder / "tools" / ("export-" + std::to_string(::getpid()));
  remove_tree(work);
  Leftovers leftovers{work, {}};
  if (auto made = create_folders(work / "fonts"); !made) return fail(made.error());
  // The work folder is ours: a link planted there must not be written through.
  if (auto written = write_own_file_in_place(work / "captions.ass", job.ass); !written) return fail(written.error());
  for (std::size_t i = 0; i < job.fonts.size(); ++i) {
    std::error_code ec;
    fs::copy_file(job.fonts[i], work / "fonts" / work_font_name(i, job.fonts[i]),
                  fs::copy_options::overwrite_existing, ec);
    if (ec) return fail(os_error_text(ec.value()));
  }

  std::string err_text;
  leftovers.output = output;
  auto ended = run_encoder(job, encoder, work, output, err_text);
  if (!ended) return fail(ended.error());

  if (job.state->video_cancel->load()) return fail(std::string(kCancelledText));
  if (ended->exit_code != 0) {
    std::string line = last_text_line(err_text);
    return fail(std::string(kExportFailedPrefix) + (line.empty() ? std::string("unknown error") : line));
  }
  // One step: `dest` is replaced or made, never missing in between.
  if (::rename(output.c_str(), fs::path(job.dest).c_str()) != 0) return fail(os_error_text(errno));
  leftovers.output.clear();
  if (job.emit) job.emit(events::kVideoProgress, json::to_compact(1.0));
  return job.dest;
}

}  // namespace

bool same_path_text(std::string_view a, std::string_view b) {
  const PathParts pa = split_path(a);
  const PathParts pb = split_path(b);
  if (pa.rooted != pb.rooted || pa.parts.size() != pb.parts.size()) return false;
  for (std::size_t i = 0; i < pa.parts.size(); ++i) {
    const bool drive = i == 0 && !pa.rooted && is_drive(pa.parts[0]) && is_drive(pb.parts[0]);
    if (drive ? !ascii_iequal(pa.parts[i], pb.parts[i]) : pa.parts[i] != pb.parts[i]) return false;
  }
  return true;
}

fs::path partial_output_path(const fs::path& dest) {
  fs::path out = dest;
  out.replace_extension(".partial.mp4");
  return out;
}

std::string work_font_name(std::size_t index, const fs::path& font) {
  const std::string name = font.filename().string();
  std::string extension = "ttf";
  const auto dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) {
    const std::string after = name.substr(dot + 1);
    if (is_valid_utf8(after)) extension = after;
  }
  return "font" + std::to_string(index) + "." + extension;
}

std::vector<std::string> encoder_arguments(const std::string& source, const std::string& output) {
  return {"-hide_banner", "-nostdin", "-y", "-loglevel", "error", "-progress", "pipe:1", "-nostats",
          "-i", source, "-map", "0:v:0", "-map", "0:a?", "-vf", "subtitles=captions.ass:fontsdir=fonts",
          "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "veryfast", "-crf", "18", "-c:a", "aac",
          "-b:a", "192k", "-movflags", "+faststart", "-f", "mp4", output};
}

std::optional<double> progress_of_line(std::string_view line, double duration) {
  constexpr std::string_view key = "out_time_us=";
  if (!line.starts_with(key)) return std::nullopt;
  auto value = parse_i64(trim_white_space(line.substr(key.size())));
  if (!value || !(duration > 0)) return std::nullopt;
  double p = static_cast<double>(*value) / 1'000'000.0 / duration;
  if (!(p >= 0)) p = 0;
  if (p > 0.99) p = 0.99;
  return p;
}

std::string last_text_line(std::string_view text) {
  std::string_view last;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_blank(line)) last = line;
    start = end + 1;
  }
  return std::string(last);
}

void run_video_export(const VideoExportJob& job, std::shared_ptr<VideoWorkClaim> claim) {
  Analytics* analytics = job.state->analytics_state.get();
  if (analytics != nullptr) mark_feature_used(*analytics, analytics_feature::kVideoExport);
  const auto started = std::chrono::steady_clock::now();
  // A throw is this export's failure: the page waits for its last event.
  Result<std::string, std::string> done = fail(std::string());
  try {
    done = export_steps(job);
  } catch (const std::exception& e) {
    done = fail(std::string(kExportFailedPrefix) + e.what());
  } catch (...) {
    done = fail(std::string(kExportFailedPrefix) + "unknown error");
  }
  if (done) {
    if (analytics != nullptr) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      json::Value::Object props;
      props.push_back({"cue_count", json::Value::unsigned_integer(job.cue_count)});
      props.push_back({"media_sec", json::Value::floating(round_half_away(job.duration))});
      props.push_back({"height", json::Value::unsigned_integer(job.height)});
      props.push_back({"duration_ms", json::Value::unsigned_integer(static_cast<std::uint64_t>(ms.count()))});
      capture_event(*analytics, analytics_event::kVideoExported, json::Value::object(std::move(props)));
    }
    claim.reset();
    if (job.emit) job.emit(events::kVideoDone, json::to_compact(*done));
    return;
  }
  if (!job.state->video_cancel->load() && analytics != nullptr) {
    track_operation_failed(*analytics, analytics_feature::kVideoExport, "burn", "ffmpeg", false);
  }
  claim.reset();
  if (job.emit) job.emit(events::kVideoError, json::to_compact(done.error()));
}

Status<std::string> start_video_export(EmitEvent emit, std::shared_ptr<AppState> state, VideoExportArgs args,
                                       const std::vector<FontFamily>* font_families) {
  auto claim = claim_video_work(VideoWork::export_video);
  if (!claim) return fail(claim.error());
  const Style style = state->current_settings.copy().style;
  RenderFonts fonts = select_render_fonts(font_families != nullptr ? *font_families : font_list(), style,
                                          args.width, args.height, args.latin);
  VideoExportJob job;
  job.ass = write_ass(args.cues, fonts.style, fonts.options);
  job.emit = std::move(emit);
  job.source = std::move(args.source);
  job.dest = std::move(args.dest);
  job.fonts = std::move(fonts.files);
  job.cue_count = args.cues.size();
  job.duration = args.duration;
  job.height = args.height;
  job.state = state;
  state->video_cancel->store(false);
  ThreadOptions detached;
  detached.detached = true;
  auto started = start_thread(
      [job = std::move(job), claim = std::move(*claim)]() mutable {
        try {
          run_video_export(job, std::move(claim));
        } catch (const std::exception& e) {
          std::cerr << "video export: " << e.what() << "\n";
        }
      },
      detached);
  if (!started) return fail(started.error());
  return Ok{};
}

void cancel_video(const AppState& state) { state.video_cancel->store(true); }

}  // namespace orvek
