// The caption list under the real window: an edit made just before the
// window closes is in the job's results file when the loop has ended, also
// when it was made with the keyboard while the page was busy.

#include <gtk/gtk.h>

#include <filesystem>
#include <string>

#include "base/fs.h"
#include "tests/app/app_support.h"
#include "tests/page_window/page_window_support.h"

// Last: X11 defines macros (Status, Bool) that clash with names above.
#include <gdk/gdkx.h>

namespace orvek::page_window {
namespace {

class CuesCase : public PageWindowCase {
 protected:
  std::shared_ptr<AppState> make_state(const std::filesystem::path& dir) override {
    Settings settings = default_settings();
    settings.guide_seen = true;
    auto entry = place_saved_result(dir, media_dir() / "speech-22050-1.wav");
    auto state = testing::make_state(dir, {entry}, nullptr, std::move(settings));
    return state;
  }
};

TEST_F(CuesCase, AnEditRightBeforeTheCloseIsSaved) {
  ASSERT_TRUE(page_has(app(), "document.querySelector('#job-list .job-open') !== null"));
  ASSERT_TRUE(run_js(app(), "document.querySelector('#job-list .job-open').click(); return 0;").ok);
  ASSERT_TRUE(page_has(app(), "!document.getElementById('result').hidden && current.cues.length === 1"));
  ASSERT_TRUE(run_js(app(), "editCue(0); document.querySelector('#cue-0 textarea').value = 'Edited just now';"
                            "document.querySelector('#cue-0 .e-save').click(); return current.cues[0].lines[0];")
                  .ok);

  // Close at once, well inside the save's 500 ms: the close guard's flush sends it.
  int exits = 0;
  EXPECT_EQ(close_and_run(app(), exits), 0);
  EXPECT_EQ(exits, 1);

  auto saved = read_file(dir_.path() / "results" / "job_5a1e.json");
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_NE(saved->find("\"Edited just now\""), std::string::npos) << *saved;
}

// Text typed into the editor, Ctrl+Enter and the close 0.1 s later while
// the page's thread is busy, as on a loaded machine: the keys still wait in
// WebKit's queue when the close comes. A short block ends inside the close's
// first wait for the page, a long one outlasts it.
TEST_F(CuesCase, KeysTypedAndSavedRightBeforeACloseOnABusyPageAreSaved) {
  for (const int busy_ms : {1200, 2600}) {
    SCOPED_TRACE("page busy " + std::to_string(busy_ms) + " ms");
    orvek::testing::TempDir dir;
    auto st = make_state(dir.path());
    page_window().dispatcher->manage(st);
    reload_page();
    ASSERT_TRUE(page_has(app(), "document.querySelector('#job-list .job-open') !== null"));
    ASSERT_TRUE(run_js(app(), "document.querySelector('#job-list .job-open').click(); return 0;").ok);
    ASSERT_TRUE(page_has(app(), "!document.getElementById('result').hidden && current.cues.length === 1"));
    GtkWidget* window = GTK_WIDGET(app().main_window());
    gtk_widget_grab_focus(GTK_WIDGET(window_test::view_of(app())));
    const std::string xid = std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(window)));
    ASSERT_EQ(window_test::run_tool("xdotool windowfocus --sync " + xid), 0);
    ASSERT_TRUE(wait_until([&] { return app().has_focus(); }));
    ASSERT_TRUE(run_js(app(), "editCue(0); const t = document.querySelector('#cue-0 textarea'); t.focus(); t.select();"
                              "return 0;")
                    .ok);
    ASSERT_TRUE(page_has(app(), "document.activeElement === document.querySelector('#cue-0 textarea')"));

    // The first key blocks the page's thread: the later ones queue behind it.
    ASSERT_TRUE(run_js(app(), "const block = () => { window.removeEventListener('keydown', block, true);"
                              "const s = performance.now(); const end = s + " + std::to_string(busy_ms) +
                                  "; while (performance.now() < end) {} };"
                              "window.addEventListener('keydown', block, true); return 0;")
                    .ok);
    ASSERT_EQ(window_test::run_tool("xdotool type --delay 5 'Typed while busy' && xdotool key ctrl+Return"), 0);
    int exits = 0;
    EXPECT_EQ(close_and_run(app(), exits, 100), 0);
    EXPECT_EQ(exits, 1);

    auto saved = read_file(dir.path() / "results" / "job_5a1e.json");
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_NE(saved->find("\"Typed while busy\""), std::string::npos) << *saved;
  }
}

}  // namespace
}  // namespace orvek::page_window
