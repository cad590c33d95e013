#pragma once
// The real application window the open and result benches drive: the
// command table's dispatcher over a data folder holding one job, the
// built-in context, started and waited for until the page lives.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <utility>

#include "app/shell/command_table.h"
#include "app/shell/dispatcher.h"
#include "app/shell/start.h"
#include "app/window/app_handle.h"
#include "bench/window/bench_window.h"
#include "tests/support/app_state.h"

namespace orvek::bench {

// Sets `dispatcher` to the command table over `dir` with `entry` as its job
// list (guide seen); the window's handle goes to `handle`. Null, with a line
// on standard error where there is one to give, when it did not start.
inline std::unique_ptr<platform::WebApp> start_app_window(std::shared_ptr<platform::CommandSink> sink,
                                                          std::shared_ptr<Dispatcher>& dispatcher,
                                                          const std::filesystem::path& dir, Entry entry,
                                                          std::shared_ptr<AppHandle>& handle) {
  Settings settings = default_settings();
  settings.guide_seen = true;
  dispatcher = std::make_shared<Dispatcher>(command_table());
  dispatcher->manage(testing::make_state(dir, {std::move(entry)}, nullptr, std::move(settings)));
  auto built = platform::WebApp::build(generated_context(), std::move(sink));
  if (!built.ok()) {
    std::fprintf(stderr, "%s\n", built.error().c_str());
    return nullptr;
  }
  std::unique_ptr<platform::WebApp> app = std::move(*built);
  handle = web_app_handle(*app);
  dispatcher->attach(handle);
  if (!app->start().ok() || !wait_until([&] { return app->page_live(); })) return nullptr;
  return app;
}

}  // namespace orvek::bench
