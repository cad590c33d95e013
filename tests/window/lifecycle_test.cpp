/*
 * Takes apps through closing, exit and the loss of the web process. Each case makes its own
 * WebApp, because it ends with the window, the run or the page gone, which would spoil a shared
 * one. Hooks and callbacks write to locals of the case, and the waits let the main loop run until
 * those change.
 */
#include <atomic>
#include <clocale>
#include <thread>

#include "tests/window/window_support.h"

namespace orvek::window_test {
namespace {

TEST(Lifecycle, WindowSettingsAndTheCloseHook) {
  auto sink = std::make_shared<ScriptedSink>();
  int asked = 0;
  bool hold = true;
  WebApp::Hooks hooks;
  // Returning true keeps the window open and false lets it close. hold is captured by reference,
  // so the case changes the answer between its two close requests.
  hooks.close_requested = [&](WebApp&) {
    ++asked;
    return hold;
  };
  auto app = start_app(sink, hooks);
  ASSERT_TRUE(app);
  auto* window = GTK_WINDOW(app->main_window());
  ASSERT_NE(window, nullptr);
  EXPECT_STREQ(gtk_window_get_title(window), "Orvek Lumetra");
  int w = 0, h = 0;
  gtk_window_get_default_size(window, &w, &h);
  EXPECT_EQ(w, 1040);
  EXPECT_EQ(h, 720);
  EXPECT_TRUE(gtk_window_get_resizable(window));
  EXPECT_STREQ(g_get_prgname(), "ai.orvek.captions");
  // A null locale only queries the setting. With C, numbers are read and written with a decimal
  // point whatever the user's language.
  EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
  gtk_window_resize(window, 300, 200);
  // The request for 300 by 200 must end at 720 by 520, the smallest size the window allows.
  EXPECT_TRUE(wait_until([&] {
    gtk_window_get_size(window, &w, &h);
    return w == 720 && h == 520;
  })) << w << "x" << h;
  (void)app->has_focus();  // callable from here; its values are in HasFocusFollowsTheXInputFocus

  gtk_window_close(window);
  ASSERT_TRUE(wait_until([&] { return asked == 1; }));
  EXPECT_NE(app->main_window(), nullptr);
  hold = false;
  gtk_window_close(window);
  ASSERT_TRUE(wait_until([&] { return app->main_window() == nullptr; }));
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(app->page_live());
  int flushed = 0;
  app->flush_page(1000ms, [&](platform::FlushEnd end) {
    ++flushed;
    EXPECT_EQ(end, platform::FlushEnd::NotAnswered);
  });
  EXPECT_EQ(flushed, 1);  // at once without a live page
}

TEST(Lifecycle, RequestExitFromAnotherThreadEndsRunWithItsCode) {
  auto sink = std::make_shared<ScriptedSink>();
  int setups = 0;
  std::thread asker;
  WebApp::Hooks hooks;
  hooks.setup = [&](WebApp& app) -> Status<std::string> {
    ++setups;
    // The request may come before the main loop is running, and the code 3 must still come out of
    // run.
    asker = std::thread([&app] { app.request_exit(3); });
    return Ok{};
  };
  auto built = WebApp::build(test_context(), sink, hooks);
  ASSERT_TRUE(built.ok()) << built.error();
  int exits = 0;
  EXPECT_EQ((*built)->run([&] { ++exits; }), 3);
  // The thread holds a reference to the app, so it is joined before built goes out of scope.
  asker.join();
  EXPECT_EQ(setups, 1);
  EXPECT_EQ(exits, 1);
}

TEST(Lifecycle, ACrashedWebProcessReloadsOnceAMinute) {
  auto sink = std::make_shared<ScriptedSink>();
  sink->script = [](Call& call) {
    call.reply.value("\"pong\"");
    return true;
  };
  auto app = start_app(sink);
  ASSERT_TRUE(app);
  WebKitWebView* view = view_of(*app);
  ASSERT_EQ(run_js(*app, "return await orvek.invoke('ping');").text, "\"pong\"");

  webkit_web_view_terminate_web_process(view);
  // Checked before any wait: the page must count as dead at once, not only after the reload has
  // begun.
  EXPECT_FALSE(app->page_live());
  ASSERT_TRUE(wait_until([&] { return platform::test_hooks::process_ends(*app) == 1; }));
  ASSERT_TRUE(wait_until([&] { return app->page_live(); }));
  EXPECT_EQ(run_js(*app, "return await orvek.invoke('ping');").text, "\"pong\"");

  // This second end follows soon after the first, so it is counted but must not start another
  // reload.
  webkit_web_view_terminate_web_process(view);
  ASSERT_TRUE(wait_until([&] { return platform::test_hooks::process_ends(*app) == 2; }));
  // No reload follows: the page stays dead, so a close guard lets go.
  EXPECT_FALSE(webkit_web_view_is_loading(view));
  EXPECT_FALSE(app->page_live());
}

}  // namespace
}  // namespace orvek::window_test
