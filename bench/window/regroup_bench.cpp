// `regroup` of 30,000 words through the real bridge (run under
// tests/with-display by bench/run): the page's call to its reply with the JSON
// both ways; the part of it that blocks the main thread (the whole message
// handling: the message read, the argument reading, the settings write, cue
// building, the reply text and its hand-over to WebKit); and the dispatcher's
// share of that. Medians of 7 rounds after one warm-up.

#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/account/session.h"
#include "app/shell/command_table.h"
#include "app/shell/dispatcher.h"
#include "bench/window/bench_window.h"
#include "platform/linux/web_app_test_hooks.h"
#include "platform/web_app.h"
#include "tests/support/app_state.h"

namespace {


using Clock = std::chrono::steady_clock;
using orvek::platform::Call;
using orvek::platform::WebApp;

constexpr char kIndex[] = "<!doctype html><meta charset=utf-8><title>bench</title><script src=app.js></script>";
constexpr char kApp[] =
    "window.words = []; for (let i = 0; i < 30000; i++) {"
    " const t = i * 0.41 + Math.floor(i / 9) * 0.6;"
    " window.words.push({text: i % 5 ? 'word' : 'ቃላት', start: t, end: t + 0.3}); }"
    "orvek.invoke('ready');";

struct Sink final : orvek::platform::CommandSink {
  std::shared_ptr<orvek::Dispatcher> dispatcher;
  std::vector<double> handle_ms;
  bool ready = false;
  bool handle(Call& call) override {
    if (call.name == "ready") {
      ready = true;
      call.reply.value("null");
      return true;
    }
    const auto start = Clock::now();
    const bool handled = dispatcher->handle(call);
    handle_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    return handled;
  }
};


double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  char pattern[] = "/tmp/orvek-regroup-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::filesystem::path dir = pattern;
  auto sink = std::make_shared<Sink>();
  sink->dispatcher = std::make_shared<orvek::Dispatcher>(orvek::command_table());
  sink->dispatcher->manage(orvek::testing::make_state(dir));

  auto window = orvek::bench::start_bench_window(sink, kIndex, kApp,
                                                 [&](WebApp& app) { return sink->ready && app.page_live(); });
  if (!window) return 1;
  WebApp& app = *window;
  std::vector<double> message_ms;
  orvek::platform::test_hooks::time_messages(app, [&](std::chrono::nanoseconds t) {
    message_ms.push_back(std::chrono::duration<double, std::milli>(t).count());
  });
  sink->handle_ms.clear();
  const std::string rounds = orvek::bench::run_js(
      app,
      "const out = []; for (let i = 0; i < 8; i++) { const t0 = performance.now();"
      " const cues = await orvek.invoke('regroup', {words: window.words, length: i % 2 ? 'standard' : 'short'});"
      " if (!cues.length) throw 1; out.push(performance.now() - t0); }"
      " return out.slice(1).sort((a, b) => a - b)[3].toFixed(1);");
  const auto warm = [](const std::vector<double>& all) {
    return std::vector<double>(all.begin() + (all.empty() ? 0 : 1), all.end());
  };
  std::printf("regroup_30k_words_bridge_ms: %s\n", rounds.c_str());
  std::printf("regroup_30k_words_main_thread_ms: %.1f\n", median(warm(message_ms)));
  std::printf("regroup_30k_words_dispatcher_ms: %.1f\n", median(warm(sink->handle_ms)));
  std::fflush(stdout);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::_Exit(0);
}
