// The caption list under the real window: an edit made just before the
// window closes is in the job's results file when the loop has ended, also
// when it was made with the keyboard while the page was busy.

#include <gtk/gtk.h>

#include <filesystem>
#include <string>

#include "base/fs.h"
#include "tests/app/app_support.h"
#include "tests/page_window/page_window_support.h"

namespace orvek::page_window {
namespace {

using CuesCase = OneCaptionCase;

TEST_F(CuesCase, AnEditRightBeforeTheCloseIsSaved) {
  ASSERT_NO_FATAL_FAILURE(open_listed_result());
  // The list shows the edit at once; its save waits 500 ms.
  ASSERT_EQ(run_js(app(), "document.querySelector('#cue-0 [data-edit]').click();"
                          "document.querySelector('#cue-0 textarea').value = 'Edited just now';"
                          "document.querySelector('#cue-0 .e-save').click();"
                          "return document.querySelector('#cue-0 .tx').textContent;")
                .text,
            "\"Edited just now\"");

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
    open_editor();

    busy_on_next_key(busy_ms);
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
