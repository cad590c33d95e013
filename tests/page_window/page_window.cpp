/*
 * Runs one application window for the whole test program and gives the cases a freshly loaded page
 * in it. A global test environment builds the app, routes page calls to a dispatcher and close
 * requests to a guard, and waits until the page is live. A case's SetUp then hands its own state
 * to that shared dispatcher and reloads, in that order, so the new document starts against the new
 * state. The other helpers put a finished job on disk, open its caption for editing, send focus to
 * the view and run the main loop until the window has closed.
 */
#include <cairo.h>

#include <cstdlib>

#include "base/fs.h"
#include "base/json.h"

#include "app/shell/start.h"
#include "app/window/app_handle.h"
#include "platform/dialogs.h"
#include "platform/opener.h"
#include "tests/page_window/page_window_support.h"
#include "tests/support/app_state.h"

// Last: X11 defines macros (Status, Bool) that clash with names above.
#include <gdk/gdkx.h>

namespace orvek::page_window {
namespace {

// Set in the environment's SetUp and null again after its TearDown. page_window() dereferences it
// unchecked, so it may be called only between the two, not from static initialisers.
PageWindow* g_window = nullptr;

class WindowEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_window = new PageWindow();
    PageWindow& w = *g_window;
    w.sink->script = [d = w.dispatcher](platform::Call& call) { return d->handle(call); };
    platform::WebApp::Hooks hooks;
    // The hooks look the guard up at call time, because it is created only after build() has taken
    // them. Until then a close request gets false.
    hooks.close_requested = [](platform::WebApp&) { return g_window->guard && g_window->guard->on_close_requested(); };
    hooks.end_requested = [](platform::WebApp& app) {
      if (g_window->guard) {
        g_window->guard->on_session_end();
      } else {
        app.request_exit(0);
      }
    };
    // The dialogs, the opener and the dispatcher's handle are all in place before start(), so the
    // page's first calls already find them.
    auto built = platform::WebApp::build(generated_context(), w.sink, std::move(hooks));
    ASSERT_TRUE(built.ok()) << built.error();
    w.app = std::move(built).value();
    platform::register_dialogs(*w.app);
    platform::register_opener(*w.app, kSiteRoot);
    auto handle = web_app_handle(*w.app);
    w.dispatcher->attach(handle);
    w.flushes = std::make_shared<FlushRecorder>(handle);
    // The guard gets a function instead of a state, since each case puts its own state under the
    // dispatcher. A fixed pointer would keep pointing at the first one.
    w.guard = std::make_shared<CloseGuard>([d = w.dispatcher] { return d->managed(); }, w.flushes);
    ASSERT_TRUE(w.app->start().ok());
    ASSERT_TRUE(wait_until([&] { return w.app->page_live(); })) << "the page did not load";
  }
  void TearDown() override {
    delete g_window;
    g_window = nullptr;
    // Runs what the deletion left pending in the main loop. FALSE keeps an iteration from
    // blocking, so the loop stops once nothing is ready, and the cap of 100 ends it even if some
    // source is ready every time.
    for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
  }
};

// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// environment, so nothing here deletes it.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new WindowEnvironment);

}  // namespace

PageWindow& page_window() { return *g_window; }

// Without the variable the path is empty, so media_dir() / "a.wav" is just the relative path
// "a.wav".
std::filesystem::path media_dir() {
  const char* dir = std::getenv("ORVEK_MEDIA_DIR");
  return dir != nullptr ? std::filesystem::path(dir) : std::filesystem::path();
}

void PageWindowCase::SetUp() {
  ASSERT_NE(g_window, nullptr);
  ASSERT_TRUE(g_window->app);
  state_ = make_state(dir_.path());
  ASSERT_TRUE(state_);
  g_window->dispatcher->manage(state_);
  reload_page();
}

void PageWindowCase::reload_page() {
  // The old document is marked; the reload is done when a document without
  // the mark has loaded.
  ASSERT_TRUE(run_js(app(), "window.__reloading = true; return 0;").ok);
  g_window->sink->names.clear();
  webkit_web_view_reload(window_test::view_of(app()));
  // Both conditions are needed: the old document is already complete, and the new one lacks the
  // mark before it has finished loading.
  ASSERT_TRUE(page_has(app(), "!window.__reloading && document.readyState === 'complete'")) << "no reload";
}

void PageWindowCase::TearDown() {}

void PageWindowCase::open_listed_result() {
  ASSERT_TRUE(page_has(app(), "document.querySelector('#job-list .job-open') !== null"));
  ASSERT_TRUE(run_js(app(), "document.querySelector('#job-list .job-open').click(); return 0;").ok);
  ASSERT_TRUE(page_has(app(), result_shown_with(1)))
      << run_js(app(), "return [document.getElementById('toasts').textContent, "
                       "document.getElementById('error').textContent];")
             .text;
}

// Passes the flush on and records its outcome after the guard's own callback has run. The callback
// holds its own copy of ends_ and does not use this recorder.
void FlushRecorder::flush_page(std::chrono::milliseconds timeout, std::function<void(PageFlush)> done, bool ending) {
  window_->flush_page(
      timeout,
      [ends = ends_, done = std::move(done)](PageFlush end) {
        done(end);
        ends->push_back(end);
      },
      ending);
}

// Writes the results file of a finished two-second job and returns the matching list entry. The id
// has to be the same in the entry, the file name and the JSON. The one cue spans its words, from
// "Hello" at 0.1 to "test." at 1.9. The media file itself is neither copied nor checked.
Entry place_saved_result(const std::filesystem::path& dir, const std::filesystem::path& media) {
  Entry e;
  e.id = "job_5a1e";
  e.path = media.string();
  e.name = media.filename().string();
  e.created = 1767600000;
  e.state = EntryState::Done;
  e.progress = 1.0;
  e.phase = JobPhase::Done;
  e.started = true;
  e.audio_seconds = 2.0;
  const std::string words =
      R"([{"text":"Hello","start":0.1,"end":0.4},{"text":"there,","start":0.45,"end":0.8},)"
      R"({"text":"this","start":0.9,"end":1.1},{"text":"is","start":1.15,"end":1.3},)"
      R"({"text":"a","start":1.35,"end":1.4},{"text":"test.","start":1.45,"end":1.9}])";
  // The same words appear twice, inside the cue and at the top level. to_compact quotes and
  // escapes the path, so any file name leaves the JSON valid.
  const std::string done = R"({"id":"job_5a1e","path":)" + json::to_compact(media.string()) +
                           R"(,"cues":[{"start":0.1,"end":1.9,"lines":["Hello there, this is a test."],"words":)" +
                           words + R"(}],"words":)" + words +
                           R"(,"audio_seconds":2.0,"approximate_timing":false,"backend":"Orvek AI cloud",)"
                           R"("reused":false,"speakers":[],"language":"en"})";
  std::filesystem::create_directories(dir / "results");
  EXPECT_TRUE(write_file_in_place(dir / "results" / "job_5a1e.json", done).ok());
  return e;
}

std::shared_ptr<AppState> PageWindowCase::make_state(const std::filesystem::path& dir) {
  return orvek::testing::make_state(dir);
}

std::shared_ptr<AppState> OneCaptionCase::make_state(const std::filesystem::path& dir) {
  Settings settings = default_settings();
  settings.guide_seen = true;
  auto entry = place_saved_result(dir, media_dir() / "speech-22050-1.wav");
  return orvek::testing::make_state(dir, {entry}, nullptr, std::move(settings));
}

// Ends with the caption's text selected and the textarea focused, so the next keys typed replace
// the old text. The window takes focus first, as the keys come from xdotool and not from script.
void OneCaptionCase::open_editor() {
  ASSERT_NO_FATAL_FAILURE(open_listed_result());
  ASSERT_NO_FATAL_FAILURE(focus_view(app()));
  ASSERT_TRUE(run_js(app(), "document.querySelector('#cue-0 [data-edit]').click();"
                            "const t = document.querySelector('#cue-0 textarea'); t.focus(); t.select(); return 0;")
                  .ok);
  ASSERT_TRUE(page_has(app(), "document.activeElement === document.querySelector('#cue-0 textarea')"));
}

// Arms a block that the next keydown sets off. It listens in the capture phase on window, ahead of
// the editor's own handlers, and removes itself first so that only one key blocks. With 1200, the
// first key typed holds the page's thread for 1.2 s while the keys after it queue up.
void OneCaptionCase::busy_on_next_key(int ms) {
  ASSERT_TRUE(run_js(app(), "const block = () => { window.removeEventListener('keydown', block, true);"
                            "const end = performance.now() + " + std::to_string(ms) +
                                "; while (performance.now() < end) {} };"
                                "window.addEventListener('keydown', block, true); return 0;")
                  .ok);
}

void snapshot(platform::WebApp& app, const char* file) {
  cairo_surface_t* surface = window_test::snapshot_surface(app);
  ASSERT_NE(surface, nullptr);
  // An EXPECT, so the surface is still destroyed when the write fails.
  EXPECT_EQ(cairo_surface_write_to_png(surface, file), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(surface);
}

// Two focuses are needed: the view must be the focus widget inside its window, and the window must
// hold the X input focus. The last wait is for the app to notice. The window id makes this work
// under X11 only.
void focus_view(platform::WebApp& app) {
  GtkWidget* window = GTK_WIDGET(app.main_window());
  ASSERT_NE(window, nullptr);
  gtk_widget_grab_focus(GTK_WIDGET(window_test::view_of(app)));
  const std::string xid = std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(window)));
  ASSERT_EQ(window_test::run_tool("xdotool windowfocus --sync " + xid), 0);
  ASSERT_TRUE(wait_until([&] { return app.has_focus(); }));
}

// The close is queued before the loop starts and fires inside it, delay_ms later, as if the user
// had clicked the close button. Returns the loop's exit code, where 99 means the window had not
// closed within 60 seconds. exits is raised once per call of the exit callback, so callers can
// check that it ran exactly once.
int close_and_run(platform::WebApp& app, int& exits, unsigned delay_ms) {
  g_timeout_add(
      delay_ms,
      [](gpointer w) -> gboolean {
        gtk_window_close(GTK_WINDOW(w));
        return G_SOURCE_REMOVE;
      },
      app.main_window());
  // A hang guard, not a time goal.
  const guint guard = g_timeout_add_seconds(
      60,
      [](gpointer a) -> gboolean {
        static_cast<platform::WebApp*>(a)->request_exit(99);
        return G_SOURCE_REMOVE;
      },
      &app);
  const int code = app.run([&] { ++exits; });
  g_source_remove(guard);
  return code;
}

}  // namespace orvek::page_window
