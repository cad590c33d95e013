// The page shell under the real window: the real page starts clean, and a
// close with an unfinished upload asks the quit question; Yes quits.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include "tests/page_window/page_window_support.h"
#include "tests/support/app_state.h"

namespace orvek::page_window {
namespace {

constexpr const char* kQuit1 =
    "An upload is still in progress. Quit anyway? It continues when you open Orvek Lumetra again.";

// Records policy violations and page errors from document start.
constexpr const char* kRecorder =
    "window.__problems = [];"
    "document.addEventListener('securitypolicyviolation', (e) =>"
    " window.__problems.push('violation ' + e.effectiveDirective + ' ' + e.blockedURI), true);"
    "window.addEventListener('error', (e) => window.__problems.push('error ' + e.message));"
    "window.addEventListener('unhandledrejection', (e) => window.__problems.push('rejection ' + String(e.reason)));";

// The page loaded again with the recorder in place.
void reload_recorded(platform::WebApp& app, WebKitUserScript* script) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(window_test::view_of(app));
  webkit_user_content_manager_add_script(content, script);
  ASSERT_TRUE(run_js(app, "window.__reloading = true; return 0;").ok);
  page_window().sink->names.clear();
  webkit_web_view_reload(window_test::view_of(app));
  ASSERT_TRUE(page_has(app, "!window.__reloading && document.readyState === 'complete'")) << "no reload";
}

using ShellCase = PageWindowCase;

TEST_F(ShellCase, StartsCleanAndAQuitWithAnUnfinishedUploadAsksFirst) {
  Entry uploading;
  uploading.id = "job_1";
  uploading.path = "/home/user/Videos/interview.mp4";
  uploading.name = "interview.mp4";
  uploading.state = EntryState::Running;
  uploading.started = false;
  auto st = orvek::testing::make_state(dir_.path() / "state", {uploading});
  page_window().dispatcher->manage(st);

  WebKitUserScript* recorder = webkit_user_script_new(kRecorder, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  reload_recorded(app(), recorder);

  // Start-up ran to its end: the header repainted, jobs and fonts asked for.
  ASSERT_TRUE(page_has(app(), "document.getElementById('mode-pill').textContent === 'Not signed in'"));
  // (The names seen may begin with the last document's late calls.)
  ASSERT_TRUE(page_has(app(), "document.getElementById('st-font').options.length > 0"
                              " && document.querySelector('#job-list .job-view[data-id=\"job_1\"]') !== null"));
  EXPECT_EQ(run_js(app(), "return window.__problems;").text, "[]");

  // The close: the guard flushes, the page asks, the test answers Yes as a
  // user would, and quit_app ends the loop.
  struct Answer {
    std::string text;
    guint source = 0;
  } answer;
  answer.source = g_timeout_add(
      20,
      [](gpointer p) -> gboolean {
        auto* a = static_cast<Answer*>(p);
        GtkWidget* dialog = window_test::find_toplevel(GTK_TYPE_MESSAGE_DIALOG);
        if (dialog == nullptr) return G_SOURCE_CONTINUE;
        gchar* text = nullptr;
        g_object_get(dialog, "text", &text, nullptr);
        a->text = text != nullptr ? text : "";
        g_free(text);
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
        a->source = 0;
        return G_SOURCE_REMOVE;
      },
      &answer);
  int exits = 0;
  const int code = close_and_run(app(), exits);
  if (answer.source != 0) g_source_remove(answer.source);

  EXPECT_EQ(code, 0);
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(answer.text, kQuit1);
  EXPECT_TRUE(st->quit_confirmed.load());
  ASSERT_FALSE(seen().empty());
  EXPECT_EQ(seen().back(), "quit_app");
  EXPECT_EQ(run_js(app(), "return window.__problems;").text, "[]");

  webkit_user_content_manager_remove_script(webkit_web_view_get_user_content_manager(window_test::view_of(app())),
                                            recorder);
  webkit_user_script_unref(recorder);
}

}  // namespace
}  // namespace orvek::page_window
