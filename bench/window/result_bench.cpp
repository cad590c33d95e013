// A result reaching the screen in the real window (run under
// tests/with-display by bench/run-page), one figure per process so each
// starts as after a restart:
//   done MEDIA N  - a running job on screen gets "job-update" (done) and
//                   "job-done" with N two-word captions; from the event's
//                   emission to the first frame that holds the caption rows;
//   open MEDIA N  - the same result saved in results/<id>.json, opened from
//                   the job list; from the click on "Open" to that frame.
// The frame is the one after the rows exist: the page reports from a task
// queued in the animation-frame callback that first sees them, so after that
// frame's rendering. Prints "window_result_ms: <ms>"; with ORVEK_BENCH_MARKS
// set, the page's marks of each step and frame go to standard error.

#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/state/job_list.h"
#include "base/fs.h"
#include "base/json.h"
#include "bench/window/app_window.h"
#include "bench/window/bench_window.h"
#include "platform/linux/web_app_test_hooks.h"

namespace {

using Clock = std::chrono::steady_clock;
using orvek::platform::Call;
using orvek::platform::WebApp;

constexpr char kId[] = "job_0123456789abcdef";

struct Sink final : orvek::platform::CommandSink {
  std::shared_ptr<orvek::Dispatcher> dispatcher;
  Clock::time_point painted{};
  std::atomic<int> font_files{0};
  bool handle(Call& call) override {
    if (call.name == "font_file") ++font_files;
    if (call.name == "bench_painted") {
      painted = Clock::now();
      call.reply.value("null");
      return true;
    }
    return dispatcher->handle(call);
  }
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Page script: resolves once the caption rows exist, from a task after the
// frame that first holds them.
constexpr char kWatch[] =
    "window.__painted = new Promise((resolve) => {"
    "  const look = () => {"
    "    if (!document.getElementById('result').hidden && document.querySelector('#cue-list li[data-i]'))"
    "      setTimeout(() => orvek.invoke('bench_painted').then(resolve), 0);"
    "    else requestAnimationFrame(look);"
    "  };"
    "  requestAnimationFrame(look);"
    "});";

// Page script: marks (ms on the page's clock) of the changes that put a
// result on screen (each mark comes once the change is made: the page's
// functions are its own), of the player's load and of every frame, for
// standard error.
constexpr char kMarks[] =
    "window.__marks = [];"
    "const mark = (n) => { if (window.__marks.length < 400) window.__marks.push(n + '@' + performance.now().toFixed(1)); };"
    "const watch = (id, options) => new MutationObserver(() => mark(id)).observe(document.getElementById(id), options);"
    "for (const id of ['work', 'result', 'speakers', 'langs', 'no-video']) watch(id, {attributes: true, attributeFilter: ['hidden']});"
    "for (const id of ['job-list', 'cue-list', 'lang-list', 'file-meta']) watch(id, {childList: true});"
    "watch('caption', {childList: true, attributes: true});"
    "watch('style-form', {attributes: true, subtree: true, attributeFilter: ['aria-pressed']});"
    "for (const e of ['loadstart', 'loadedmetadata', 'loadeddata', 'canplay', 'error'])"
    "  document.getElementById('player').addEventListener(e, () => mark(e));"
    "const frame = () => { mark('frame'); requestAnimationFrame(frame); };"
    "requestAnimationFrame(frame);"
    "mark('installed');";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s done|open MEDIA CAPTIONS\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const std::string media = std::filesystem::absolute(argv[2]).string();
  const int n = std::atoi(argv[3]);
  if ((mode != "done" && mode != "open") || n <= 0) return 2;

  char pattern[] = "/tmp/orvek-result-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::filesystem::path dir = pattern;
  const std::string text = orvek::bench::two_word_result(kId, media, n);
  orvek::Entry entry;
  entry.id = kId;
  entry.path = media;
  entry.name = std::filesystem::path(media).filename().string();
  entry.created = 1767600000;
  entry.started = true;
  if (mode == "open") {
    std::filesystem::create_directories(dir / "results");
    if (!orvek::write_file_in_place(dir / "results" / (std::string(kId) + ".json"), text).ok()) return 1;
    entry.state = orvek::EntryState::Done;
    entry.phase = orvek::JobPhase::Done;
    entry.progress = 1;
    entry.message = "Ready";
    entry.audio_seconds = 2 * n;
  } else {
    entry.state = orvek::EntryState::Running;
    entry.phase = orvek::JobPhase::Transcribing;
    entry.progress = 0.9;
    entry.message = "Transcribing";
  }
  auto sink = std::make_shared<Sink>();
  std::shared_ptr<orvek::AppHandle> handle;
  auto app = orvek::bench::start_app_window(sink, sink->dispatcher, dir, std::move(entry), handle);
  if (!app) return 1;
  // As `transcribe` does for the file of a new job.
  if (!handle->allow_asset(media).ok()) return 1;

  // The page as a user meets it: the list drawn, the fonts loaded (every
  // face it asked for in the document); for a running job, its progress on
  // screen.
  const std::string until =
      "const until = (f) => new Promise((r) => { const t = () => f() ? r() : requestAnimationFrame(t); t(); });";
  const std::string button = mode == "open" ? "job-open" : "job-view";
  orvek::bench::run_js(*app, until + "await until(() => document.querySelector('#job-list ." + button + "'));"
                                     "await new Promise((r) => setTimeout(r, 1000));");
  orvek::bench::run_js(*app, until + "await until(() => Array.from(document.fonts).filter((f) => f.status === 'loaded')"
                                     ".length >= " + std::to_string(sink->font_files.load()) + ");" +
                                 std::string(mode == "done" ? "document.querySelector('#job-list .job-view').click();"
                                                              "await until(() => !document.getElementById('work').hidden);"
                                                            : "") +
                                 (std::getenv("ORVEK_BENCH_MARKS") ? kMarks : "") +
                                 "await new Promise((r) => setTimeout(r, 500));" + kWatch);
  const auto t0 = Clock::now();
  if (mode == "done") {
    orvek::Entry finished = entry;
    finished.state = orvek::EntryState::Done;
    finished.phase = orvek::JobPhase::Done;
    finished.progress = 1;
    finished.message = "Ready";
    finished.audio_seconds = 2 * n;
    (void)handle->emit("job-update", orvek::serialize_entry(finished));
    (void)handle->emit("job-done", text);
  } else {
    orvek::bench::run_js(*app, "document.querySelector('#job-list .job-open').click();");
  }
  if (!orvek::bench::wait_until([&] { return sink->painted != Clock::time_point{}; })) return 1;
  const std::string marks = orvek::bench::run_js(
      *app, "await window.__painted; return JSON.stringify(window.__marks || null);");
  std::printf("window_result_ms: %.1f\n", ms(sink->painted - t0));
  std::fprintf(stderr, "marks: %s\n", marks.c_str());
  std::fflush(stdout);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::_Exit(0);
}
