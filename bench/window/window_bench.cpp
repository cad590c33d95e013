// Window bridge figures (run under tests/with-display by bench/run): the
// round trip of sequential commands timed natively (the page's clock ticks in
// whole milliseconds), the first 1,000 after the page starts on their own
// (they carry the web view's start-up and are the warm-up) and then 10,000
// warm ones; a 5 MB bytes reply and events per second.

#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/web_app_test_hooks.h"
#include "platform/web_app.h"
#include "bench/window/bench_window.h"

namespace {

using Clock = std::chrono::steady_clock;
using orvek::platform::Call;
using orvek::platform::WebApp;

constexpr char kIndex[] =
    "<!doctype html><meta charset=utf-8><title>bench</title><script src=app.js></script>";
constexpr char kApp[] =
    "window.events = 0; orvek.listen('e', () => { window.events++; });"
    "orvek.invoke('first');";

struct Sink final : orvek::platform::CommandSink {
  std::vector<Clock::time_point> arrivals;
  Clock::time_point first{};
  std::string five_mb = std::string(5'000'000, 'x');
  bool handle(Call& call) override {
    const auto now = Clock::now();
    if (call.name == "first") {
      if (first == Clock::time_point{}) first = now;
      call.reply.value("null");
    } else if (call.name == "rt") {
      arrivals.push_back(now);
      call.reply.value("null");
    } else if (call.name == "big") {
      arrivals.push_back(now);
      call.reply.bytes(five_mb);
    } else {
      return false;
    }
    return true;
  }
};


bool run_js(WebApp& app, const std::string& body) {
  bool done = false;
  webkit_web_view_call_async_javascript_function(
      WEBKIT_WEB_VIEW(orvek::platform::test_hooks::web_view(app)), body.c_str(), -1, nullptr, nullptr, nullptr,
      nullptr,
      [](GObject* source, GAsyncResult* res, gpointer p) {
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
        if (v) g_object_unref(v);
        *static_cast<bool*>(p) = true;
      },
      &done);
  return orvek::bench::wait_until([&] { return done; });
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::vector<double> intervals(const std::vector<Clock::time_point>& t) {
  std::vector<double> out;
  for (std::size_t i = 1; i < t.size(); ++i) out.push_back(ms(t[i] - t[i - 1]));
  std::sort(out.begin(), out.end());
  return out;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
}

}  // namespace

int main() {
  auto sink = std::make_shared<Sink>();
  auto window = orvek::bench::start_bench_window(sink, kIndex, kApp,
                                                 [&](WebApp& app) { return sink->first != Clock::time_point{} && app.page_live(); });
  if (!window) return 1;
  WebApp& app = *window;

  // Each interval between two arrivals is one whole round trip: the reply
  // back to the page and the next call to us.
  const auto round_trips = [&](const char* name, const char* loop) {
    run_js(app, loop);
    const auto rt = intervals(sink->arrivals);
    std::printf("%s_p50_ms: %.3f\n", name, percentile(rt, 0.50));
    std::printf("%s_p99_ms: %.3f\n", name, percentile(rt, 0.99));
    std::printf("%s_max_ms: %.3f\n", name, rt.empty() ? 0.0 : rt.back());
    sink->arrivals.clear();
  };
  round_trips("window_round_trip_first_1000", "for (let i = 0; i < 1001; i++) await orvek.invoke('rt');");
  round_trips("window_round_trip", "for (let i = 0; i < 10001; i++) await orvek.invoke('rt');");

  sink->arrivals.clear();
  run_js(app, "for (let i = 0; i < 6; i++) { const b = await orvek.invoke('big'); if (b.byteLength !== 5000000) throw 1; }");
  const auto big = intervals(sink->arrivals);
  std::printf("window_5mb_reply_median_ms: %.1f\n", percentile(big, 0.5));

  constexpr int kEvents = 100000;
  run_js(app, "window.events = 0;");
  const auto events_start = Clock::now();
  std::thread emitter([&] {
    for (int i = 0; i < kEvents; ++i) (void)app.emit("e", "{\"i\":1}");
  });
  int seen = 0;
  orvek::bench::wait_until([&] {
    // Polled through the page, so the figure is a floor.
    bool done = false;
    webkit_web_view_call_async_javascript_function(
        WEBKIT_WEB_VIEW(orvek::platform::test_hooks::web_view(app)), "return window.events;", -1, nullptr, nullptr,
        nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer p) {
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
          auto* pair = static_cast<std::pair<bool*, int*>*>(p);
          if (v) {
            *pair->second = jsc_value_to_int32(v);
            g_object_unref(v);
          }
          *pair->first = true;
          delete pair;
        },
        new std::pair<bool*, int*>(&done, &seen));
    orvek::bench::wait_until([&] { return done; });
    return seen >= kEvents;
  });
  emitter.join();
  std::printf("window_events_per_second: %.0f\n", kEvents / std::chrono::duration<double>(Clock::now() - events_start).count());
  std::fflush(stdout);
  // Static destructors must not run under the view's threads.
  std::_Exit(0);
}
