// The command table and the close guard through the real bridge.

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/shell/close_guard.h"
#include "app/shell/command_table.h"
#include "app/shell/dispatcher.h"
#include "tests/support/app_state.h"
#include "tests/support/test_files.h"
#include "tests/window/window_support.h"

namespace orvek::window_test {
namespace {

using orvek::testing::TempDir;
using orvek::testing::make_state;

JsResult invoke(WebApp& app, const std::string& call) {
  return run_js(app, "try { return {value: await " + call + "}; } catch (e) { return {error: e}; }");
}

class AppCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatcher_ = std::make_shared<Dispatcher>(command_table());
    dispatcher_->attach(web_app_handle(*shared().app));
    dispatcher_->manage(make_state(dir_.path()));
    shared().sink->script = [d = dispatcher_](Call& call) { return d->handle(call); };
  }
  void TearDown() override { shared().sink->script = nullptr; }

  TempDir dir_;
  std::shared_ptr<Dispatcher> dispatcher_;
};

TEST_F(AppCommands, RepliesAndArgumentFailuresAsThePageSeesThem) {
  WebApp& app = *shared().app;
  struct Row {
    std::string call;
    std::string result;
  } rows[] = {
      {"orvek.invoke('app_info')",
       "{\"value\":{\"version\":\"0.2.1\",\"service\":null,\"has_api_key\":false,\"account\":null,\"offline_engine\":"
       "false}}"},
      {"orvek.invoke('App_Info')", "{\"error\":\"Command App_Info not found\"}"},
      // A task answers the same argument text as a synchronous command.
      {"orvek.invoke('translate_captions', {cues: [], to: 'am'})",
       "{\"error\":\"invalid args `from` for command `translate_captions`: command translate_captions missing "
       "required key from\"}"},
      {"orvek.invoke('regroup', {length: 'short'})",
       "{\"error\":\"invalid args `words` for command `regroup`: command regroup missing required key words\"}"},
      {"orvek.invoke('regroup', new Uint8Array([1]))",
       "{\"error\":\"invalid args `words` for command `regroup`: command regroup expected a value for key words but "
       "the IPC call used a bytes payload\"}"},
      {"orvek.invoke('regroup', {words: [{text: 'hi', start: 1, end: 1.5}], length: 'short'})",
       "{\"value\":[{\"start\":0.6,\"end\":2.1,\"lines\":[\"hi\"],\"words\":[{\"text\":\"hi\",\"start\":0.7,"
       "\"end\":1.2}]}]}"},
      {"orvek.invoke('cancel_translate')", "{\"value\":null}"},
      {"orvek.invoke('list_jobs')", "{\"value\":[]}"},
  };
  for (const auto& row : rows) {
    auto r = invoke(app, row.call);
    ASSERT_TRUE(r.ok) << row.call << ": " << r.text;
    EXPECT_EQ(r.text, row.result) << row.call;
  }
  EXPECT_TRUE(dispatcher_->managed()->translate_cancel->load());
}

TEST_F(AppCommands, ASlowTaskDoesNotHoldBackALaterSynchronousCall) {
  WebApp& app = *shared().app;
  auto release = std::make_shared<std::atomic<bool>>(false);
  dispatcher_->row("sign_out")->handler = [release](Invocation&) {
    while (!release->load()) std::this_thread::yield();
    return Outcome::json("\"slow\"");
  };
  // The synchronous call answers while the task is still blocked.
  auto r = run_js(app,
                  "window.slow = orvek.invoke('sign_out'); const info = await orvek.invoke('get_settings');"
                  "return typeof info.caption_length;");
  EXPECT_EQ(r.text, "\"string\"");
  release->store(true);
  r = run_js(app, "return await window.slow;");
  EXPECT_EQ(r.text, "\"slow\"");
}

TEST_F(AppCommands, ABytesReplyArrivesAsABuffer) {
  dispatcher_->row("font_file")->handler = [](Invocation& inv) {
    return Outcome::bytes(std::string("\0\xff", 2) + inv.get<std::string>("family"));
  };
  auto r = run_js(*shared().app,
                  "const b = await orvek.invoke('font_file', {family: 'ab', bold: false});"
                  "return [b instanceof ArrayBuffer, Array.from(new Uint8Array(b))];");
  EXPECT_EQ(r.text, "[true,[0,255,97,98]]");
}

TEST_F(AppCommands, AThrowingHandlerGivesOneErrorReply) {
  WebApp& app = *shared().app;
  for (const char* name : {"get_settings", "sign_out"}) {
    dispatcher_->row(name)->handler = [](Invocation&) -> Outcome { throw std::runtime_error("boom"); };
    auto r = run_js(app, std::string("window.answers = 0; try { await orvek.invoke('") + name +
                             "'); } catch (e) { window.answers++; window.text = e; }"
                             "await new Promise((r) => setTimeout(r, 50)); return [window.answers, window.text];");
    EXPECT_EQ(r.text, std::string("[1,\"") + name + " failed: boom\"]");
  }
}

// The close guard on a window of its own, whose loop each case runs to its end.
struct CloseWindow {
  std::shared_ptr<ScriptedSink> sink = std::make_shared<ScriptedSink>();
  std::shared_ptr<Dispatcher> dispatcher = std::make_shared<Dispatcher>(command_table());
  std::shared_ptr<CloseGuard> guard;
  std::unique_ptr<WebApp> app;
  std::vector<std::string> seen;  // command names, then "exit"

  explicit CloseWindow(std::chrono::milliseconds flush_timeout) {
    sink->script = [this](Call& call) {
      seen.push_back(call.name);
      return dispatcher->handle(call);
    };
    WebApp::Hooks hooks;
    hooks.close_requested = [this](WebApp&) { return guard && guard->on_close_requested(); };
    app = start_app(sink, hooks);
    if (!app) return;
    auto handle = web_app_handle(*app);
    dispatcher->attach(handle);
    guard = std::make_shared<CloseGuard>([d = dispatcher] { return d->managed(); }, handle, flush_timeout);
  }

  // Asks the window to close from inside the loop and runs the loop to its end.
  int close_and_run(int& exits) {
    g_idle_add(
        [](gpointer w) -> gboolean {
          gtk_window_close(GTK_WINDOW(w));
          return G_SOURCE_REMOVE;
        },
        app->main_window());
    // A hang guard, not a time goal.
    const guint guard_source = g_timeout_add_seconds(
        60,
        [](gpointer a) -> gboolean {
          static_cast<WebApp*>(a)->request_exit(99);
          return G_SOURCE_REMOVE;
        },
        app.get());
    const int code = app->run([&] {
      ++exits;
      seen.push_back("exit");
    });
    g_source_remove(guard_source);
    return code;
  }
};

TEST(AppClose, HeldForConfirmationFlushedBeforeClosingAndBoundedByTheTimeOut) {
  CloseWindow w(std::chrono::milliseconds(200));
  ASSERT_TRUE(w.app);
  TempDir dir;
  Entry uploading;
  uploading.id = "job_1";
  uploading.state = EntryState::Running;
  auto st = make_state(dir.path(), {uploading});
  w.dispatcher->manage(st);

  // An unfinished job: the close is held, the page gets 1 and confirms.
  ASSERT_TRUE(run_js(*w.app,
                     "window.counts = []; orvek.listen('confirm-close', (e) => { window.counts.push(e.payload);"
                     " orvek.invoke('quit_app'); }); return 0;")
                  .ok);
  int exits = 0;
  EXPECT_EQ(w.close_and_run(exits), 0);
  EXPECT_EQ(exits, 1);
  EXPECT_NE(w.app->main_window(), nullptr) << "the held close let the window go";
  EXPECT_EQ(run_js(*w.app, "return window.counts;").text, "[1]");
  EXPECT_TRUE(st->quit_confirmed.load());
  EXPECT_EQ(w.seen, (std::vector<std::string>{"quit_app", "exit"}));

  // No unfinished job: the save the flush handler sends arrives before the end.
  auto st2 = make_state(dir.path() / "second");
  w.dispatcher->manage(st2);
  w.seen.clear();
  Style style = default_settings().style;
  style.size_pct = 11;
  ASSERT_TRUE(run_js(*w.app, "window.counts = []; orvek.onBeforeClose(() => orvek.invoke('save_style', {style: " +
                                 json::to_compact(style) + "})); return 0;")
                  .ok);
  exits = 0;
  EXPECT_EQ(w.close_and_run(exits), 0);
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(w.seen, (std::vector<std::string>{"save_style", "exit"}));
  EXPECT_EQ(st2->current_settings.copy().style, style);
  EXPECT_EQ(load_settings(dir.path() / "second").style, style);
  EXPECT_EQ(run_js(*w.app, "return window.counts;").text, "[]");

  // A flush handler that never settles on a live page: each try times out
  // and the page is flushed again (the other handler runs each time); the
  // close goes ahead after the guard's last try.
  auto st3 = make_state(dir.path() / "third");
  w.dispatcher->manage(st3);
  w.seen.clear();
  ASSERT_TRUE(run_js(*w.app, "orvek.onBeforeClose(() => new Promise(() => {})); return 0;").ok);
  exits = 0;
  EXPECT_EQ(w.close_and_run(exits), 0);
  EXPECT_EQ(exits, 1);
  // The last try's save may reach the native side after the close went ahead:
  // a loaded machine then sees 14.
  ASSERT_FALSE(w.seen.empty());
  EXPECT_EQ(w.seen.back(), "exit");
  const auto saves = std::count(w.seen.begin(), w.seen.end(), "save_style");
  EXPECT_TRUE(saves == 14 || saves == 15) << saves;
  EXPECT_EQ(saves + 1, static_cast<std::ptrdiff_t>(w.seen.size()));
}

}  // namespace
}  // namespace orvek::window_test
