#pragma once
// The one window both window benchmarks drive: a bench page built into a
// WebApp, started, and waited for on the main context.

#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <utility>

#include "platform/web_app.h"

namespace orvek::bench {

// Iterates the main context until `done` holds or 120 s pass; true when it held.
inline bool wait_until(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // A 1 ms tick keeps the iteration from sleeping past a change made on another thread.
  const guint tick = g_timeout_add(1, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool held = true;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      held = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return held;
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

}  // namespace orvek::bench
