#pragma once
// The window harness: a real WebApp in the test process with any page table
// and any sink. Tests drive the page with async script functions and wait by
// iterating the main context until a condition holds.

#include <gtest/gtest.h>

#include <cairo.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/web_app_test_hooks.h"
#include "platform/page_text.h"
#include "platform/web_app.h"
#include "tests/support/main_context_wait.h"

namespace orvek::window_test {

using namespace std::chrono_literals;
using platform::Call;
using platform::CommandSink;
using platform::WebApp;

std::vector<platform::PageFile> page_files();  // tests/window/page, Brotli

inline const char* kPolicy =
    "default-src 'self'; img-src 'self' asset: http://asset.localhost data:; media-src 'self' asset: "
    "http://asset.localhost; style-src 'self' 'unsafe-inline'; connect-src ipc: http://ipc.localhost";

inline platform::AppContext test_context() {
  platform::AppContext c;
  c.identity = {"Orvek Lumetra", "0.2.1", "ai.orvek.captions", "window tests"};
  c.window.title = "Orvek Lumetra";
  c.policy = kPolicy;
  c.page_files = page_files();
  return c;
}

// Calls go to `script` (set per test); every name seen is kept.
class ScriptedSink final : public CommandSink {
 public:
  std::function<bool(Call&)> script;
  std::vector<std::string> names;
  bool handle(Call& call) override {
    names.push_back(call.name);
    return script ? script(call) : false;
  }
};

inline WebKitWebView* view_of(WebApp& app) {
  return WEBKIT_WEB_VIEW(platform::test_hooks::web_view(app));
}

// Iterates the default main context until `done` holds; false after a
// minute (a hang guard, not a time goal).
inline bool wait_until(const std::function<bool()>& done) {
  return orvek::testing::iterate_main_context_until(done, 60s, 5);
}

// The visible part of the view as an image surface (the caller destroys
// it); null when WebKit gave none or did not answer.
inline cairo_surface_t* snapshot_surface(WebApp& app) {
  struct Shot {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } shot;
  webkit_web_view_get_snapshot(
      view_of(app), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer p) {
        auto* s = static_cast<Shot*>(p);
        s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        s->done = true;
      },
      &shot);
  if (!wait_until([&] { return shot.done; })) return nullptr;
  return shot.surface;
}

struct JsResult {
  bool ok = false;
  std::string text;  // JSON of the value, or the exception's message
};

// Runs `body` as the body of an async function in the page and awaits it.
inline JsResult run_js(WebApp& app, const std::string& inner) {
  // Serialised in the page: keys keep their order (the value copied out of
  // the web process does not).
  const std::string body = "const v = await (async () => { " + inner +
                           "\n})(); return v === undefined ? 'undefined' : JSON.stringify(v);";
  struct State {
    bool done = false;
    JsResult result;
  } state;
  webkit_web_view_call_async_javascript_function(
      view_of(app), body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer p) {
        auto* s = static_cast<State*>(p);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (value == nullptr) {
          s->result = {false, error ? error->message : "no value"};
          g_clear_error(&error);
        } else {
          char* json = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
          s->result = {true, json ? json : "undefined"};
          g_free(json);
          g_object_unref(value);
        }
        s->done = true;
      },
      &state);
  if (!wait_until([&] { return state.done; })) return {false, "the page did not answer"};
  return state.result;
}

// A started app whose page is live.
inline std::unique_ptr<WebApp> start_app(std::shared_ptr<CommandSink> sink, WebApp::Hooks hooks = {}) {
  auto built = WebApp::build(test_context(), std::move(sink), std::move(hooks));
  if (!built.ok()) {
    ADD_FAILURE() << built.error();
    return nullptr;
  }
  auto app = std::move(built).value();
  auto started = app->start();
  EXPECT_TRUE(started.ok());
  EXPECT_TRUE(wait_until([&] { return app->page_live(); })) << "the page did not load";
  return app;
}

// Waits until `condition` (a page expression) is true.
inline bool page_has(WebApp& app, const std::string& condition) {
  return wait_until([&] { return run_js(app, "return " + condition + ";").text == "true"; });
}

// Runs a shell command on a thread while the main loop goes on turning (an
// X tool acting on our windows needs it); its exit status.
inline int run_tool(const std::string& command) {
  std::atomic<int> rc{-1};
  std::thread t([&] { rc = std::system(command.c_str()); });
  EXPECT_TRUE(wait_until([&] { return rc != -1; })) << command;
  t.join();
  return rc;
}

// A visible top-level window of `type` (a dialog the code under test opened).
inline GtkWidget* find_toplevel(GType type) {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    auto* w = static_cast<GtkWidget*>(l->data);
    if (G_TYPE_CHECK_INSTANCE_TYPE(w, type) && gtk_widget_get_visible(w)) found = w;
  }
  g_list_free(all);
  return found;
}

inline GtkWidget* wait_for_toplevel(GType type) {
  GtkWidget* found = nullptr;
  EXPECT_TRUE(wait_until([&] { return (found = find_toplevel(type)) != nullptr; })) << g_type_name(type);
  return found;
}

// The one app the page, bridge, event and asset cases share.
struct Shared {
  std::shared_ptr<ScriptedSink> sink = std::make_shared<ScriptedSink>();
  std::unique_ptr<WebApp> app;
};
Shared& shared();

}  // namespace orvek::window_test
