// The caption list under the real window: an edit made just before the
// window closes is in the job's results file when the loop has ended.

#include <gtk/gtk.h>

#include <filesystem>
#include <string>

#include "base/fs.h"
#include "tests/app/app_support.h"
#include "tests/page_window/page_window_support.h"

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

}  // namespace
}  // namespace orvek::page_window
