#pragma once
// Iterating the default GLib main context until a condition holds, for the
// window tests and benchmarks (no gtest here).

#include <glib.h>

#include <chrono>
#include <functional>

namespace orvek::testing {

// True once `done` holds; false after `limit`. The tick keeps an iteration
// from sleeping past a change made on another thread.
inline bool iterate_main_context_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                                       guint tick_ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  const guint tick = g_timeout_add(tick_ms, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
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

}  // namespace orvek::testing
