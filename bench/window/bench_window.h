#pragma once
// The one window both window benchmarks drive: a bench page built into a
// WebApp, started, and waited for on the main context.

#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/json_record.h"
#include "platform/linux/web_app_test_hooks.h"
#include "platform/web_app.h"
#include "tests/support/main_context_wait.h"

namespace orvek::bench {

// A saved-result record `id` for `media` with `n` two-word captions, 2 s apart.
inline std::string two_word_result(const std::string& id, const std::string& media, int n) {
  std::string words;
  std::string cues;
  for (int i = 0; i < n; ++i) {
    const double t = i * 2.0;
    const std::string a = R"({"text":"ቃል)" + std::to_string(i) + R"(","start":)" + std::to_string(t) +
                          R"(,"end":)" + std::to_string(t + 0.8) + "}";
    const std::string b = R"({"text":"ሁለት)" + std::to_string(i) + R"(","start":)" + std::to_string(t + 0.9) +
                          R"(,"end":)" + std::to_string(t + 1.7) + "}";
    if (i) {
      words += ',';
      cues += ',';
    }
    words += a + "," + b;
    cues += R"({"start":)" + std::to_string(t) + R"(,"end":)" + std::to_string(t + 1.7) + R"(,"lines":["ቃል)" +
            std::to_string(i) + " ሁለት" + std::to_string(i) + R"("],"words":[)" + a + "," + b + "]}";
  }
  return R"({"id":)" + json::to_compact(id) + R"(,"path":)" + json::to_compact(media) + R"(,"cues":[)" + cues +
         R"(],"words":[)" + words + R"(],"audio_seconds":)" + std::to_string(2 * n) +
         R"(,"approximate_timing":false,"backend":"Orvek AI cloud","reused":false,"speakers":[],"language":"am"})";
}

// Iterates the main context until `done` holds or 120 s pass; true when it held
// (a 1 ms tick, so a change made on another thread is seen at once).
inline bool wait_until(const std::function<bool()>& done) {
  return orvek::testing::iterate_main_context_until(done, std::chrono::seconds(120), 1);
}

// The window with `index` and `app_js` as its page, started and waited for
// until `ready` holds; null, with a line on standard error, when it did not start.
inline std::unique_ptr<platform::WebApp> start_bench_window(std::shared_ptr<platform::CommandSink> sink,
                                                            const char* index, const char* app_js,
                                                            const std::function<bool(platform::WebApp&)>& ready) {
  platform::AppContext context;
  context.identity = {"Orvek Lumetra", "0.2.1", "ai.orvek.captions", "bench"};
  context.window.title = "Orvek Lumetra";
  context.policy = "default-src 'self'";
  context.page_files = {{"/index.html", index, false}, {"/app.js", app_js, false}};
  auto built = platform::WebApp::build(std::move(context), std::move(sink));
  if (!built.ok()) {
    std::fprintf(stderr, "%s\n", built.error().c_str());
    return nullptr;
  }
  std::unique_ptr<platform::WebApp> app = std::move(*built);
  if (!app->start().ok() || !wait_until([&] { return ready(*app); })) {
    std::fprintf(stderr, "the page did not start\n");
    return nullptr;
  }
  return app;
}

// Runs `body` as an async function in the page and gives its result as text
// ("" when it threw).
inline std::string run_js(platform::WebApp& app, const std::string& body) {
  struct State {
    bool done = false;
    std::string text;
  } state;
  webkit_web_view_call_async_javascript_function(
      WEBKIT_WEB_VIEW(orvek::platform::test_hooks::web_view(app)), body.c_str(), -1, nullptr, nullptr, nullptr,
      nullptr,
      [](GObject* source, GAsyncResult* res, gpointer p) {
        auto* s = static_cast<State*>(p);
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
        if (v) {
          char* t = jsc_value_to_string(v);
          s->text = t ? t : "";
          g_free(t);
          g_object_unref(v);
        }
        s->done = true;
      },
      &state);
  wait_until([&] { return state.done; });
  return state.text;
}

}  // namespace orvek::bench
