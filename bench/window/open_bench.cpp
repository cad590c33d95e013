// A 20,000-caption result opened in the real window (run under
// tests/with-display by bench/run-page): from the click on "Open" to the
// rows drawn, the real `open_job` reply included. Median of 5 rounds after
// one warm-up.

#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/fs.h"
#include "base/json.h"
#include "bench/window/app_window.h"
#include "bench/window/bench_window.h"
#include "platform/linux/web_app_test_hooks.h"

namespace {

using orvek::platform::Call;
using orvek::platform::WebApp;

// The page script in main compares the cue counter with the literal text '20000', so the two must
// change together or its wait never ends.
constexpr int kCues = 20000;

// The dispatcher starts null and handle() uses it unchecked, so it must be set before the page's
// first call; main hands this field to start_app_window.
struct Sink final : orvek::platform::CommandSink {
  std::shared_ptr<orvek::Dispatcher> dispatcher;
  bool handle(Call& call) override { return dispatcher->handle(call); }
};

}  // namespace

int main() {
  char pattern[] = "/tmp/orvek-open-bench-XXXXXX";
  // mkdtemp rewrites the X's in place, so dir can only be built from pattern after this call.
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::filesystem::path dir = pattern;
  const std::string media = (dir / "long.wav").string();
  std::filesystem::create_directories(dir / "results");
  if (!orvek::write_file_in_place(dir / "results" / "job_b16.json", orvek::bench::two_word_result("job_b16", media, kCues)).ok()) return 1;
  orvek::Entry entry;
  entry.id = "job_b16";
  entry.path = media;
  entry.name = "long.wav";
  entry.created = 1767600000;
  entry.state = orvek::EntryState::Done;
  entry.progress = 1;
  entry.phase = orvek::JobPhase::Done;
  entry.started = true;
  // 20,000 captions at 2 s each, matching the audio_seconds that two_word_result writes.
  entry.audio_seconds = 40000;
  auto sink = std::make_shared<Sink>();
  std::shared_ptr<orvek::AppHandle> handle;
  auto app = orvek::bench::start_app_window(sink, sink->dispatcher, dir, std::move(entry), handle);
  if (!app) return 1;
  // Conditions are polled once per animation frame, so a time includes the wait for the next
  // frame. Emptying the cue list after each round keeps old rows from satisfying the next wait. Of
  // six times, slice(1) drops the warm-up and index 2 of the sorted five is the median.
  const std::string ms = orvek::bench::run_js(
      *app,
      "const until = (f) => new Promise((r) => { const t = () => f() ? r() : requestAnimationFrame(t); t(); });"
      "await until(() => document.querySelector('#job-list .job-open'));"
      "const out = [];"
      "for (let i = 0; i < 6; i++) {"
      "  const t0 = performance.now();"
      "  document.querySelector('#job-list .job-open').click();"
      "  await until(() => !document.getElementById('result').hidden &&"
      "    document.getElementById('cue-count').textContent === '20000' &&"
      "    document.querySelectorAll('#cue-list li[data-i]').length > 0);"
      "  out.push(performance.now() - t0);"
      "  document.getElementById('another').click();"
      "  document.getElementById('cue-list').replaceChildren();"
      "  await until(() => document.querySelector('#job-list .job-open'));"
      "}"
      "return out.slice(1).sort((a, b) => a - b)[2].toFixed(1);");
  std::printf("window_open_20k_ms: %s\n", ms.c_str());
  // _Exit does not flush stdio buffers, so without this a piped figure could be lost.
  std::fflush(stdout);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  // Ends the process without running the destructors of app, sink or any static object.
  std::_Exit(0);
}
