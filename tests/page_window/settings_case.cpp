// The Settings view under the real window: Save writes settings.json with
// the bounded caption-length values, the integration cards show what this
// system really has, and "Show panel files" shows the built package in the
// file manager. run_js gives its value as JSON.

#include <filesystem>
#include <string>

#include "app/state/settings.h"
#include "tests/app/app_support.h"
#include "tests/fakes/dbus/fake_file_manager.h"
#include "tests/page_window/page_window_support.h"

namespace orvek::page_window {
namespace {

class SettingsCase : public PageWindowCase {
 protected:
  std::shared_ptr<AppState> make_state(const std::filesystem::path& dir) override {
    Settings settings = default_settings();
    settings.guide_seen = true;
    return testing::make_state(dir, {}, nullptr, std::move(settings));
  }
};

TEST_F(SettingsCase, SaveWritesTheBoundedValuesAndTheIntegrationCardsShowThisSystem) {
  // The start-up's settings read is done: the header shows the mode.
  ASSERT_TRUE(page_has(app(), "!document.body.classList.contains('starting')"
                              " && document.getElementById('mode-pill').textContent === 'Not signed in'"));
  ASSERT_TRUE(run_js(app(), "document.getElementById('tab-settings').click(); return 0;").ok);
  ASSERT_TRUE(page_has(app(), "document.querySelectorAll('#adobe-list li').length === 3"
                              " && document.querySelectorAll('#resolve-list li').length === 2"));

  // No Adobe application here, the two built packages beside the program.
  EXPECT_EQ(run_js(app(), "return document.getElementById('adobe-state').textContent;").text,
            "\"Neither Premiere Pro nor After Effects is on this computer yet. You can install the panels now; they "
            "appear once you install the Adobe app.\"");
  EXPECT_EQ(run_js(app(), "return String(document.getElementById('install-adobe').disabled);").text, "\"false\"");
  EXPECT_EQ(run_js(app(), "return document.querySelector('#adobe-list li:nth-child(2) .check-note').textContent;").text,
            "\"Not installed on this computer\"");
  // "Show panel files" shows the first built package in the file manager.
  {
    testing::FakeFileManager files;
    ASSERT_TRUE(wait_until([&] { return files.owned() || !files.error().empty(); })) << files.error();
    ASSERT_TRUE(files.owned()) << files.error();
    ASSERT_TRUE(run_js(app(), "document.getElementById('reveal-adobe').click(); return 0;").ok);
    ASSERT_TRUE(wait_until([&] { return !files.calls().empty(); }));
    ASSERT_EQ(files.calls()[0].uris.size(), 1u);
    const std::string revealed = files.calls()[0].uris[0];
    EXPECT_TRUE(revealed.starts_with("file:///")) << revealed;
    EXPECT_TRUE(revealed.ends_with("/adobe/orvek-lumetra-aftereffects.zxp")) << revealed;
  }
  EXPECT_EQ(run_js(app(), "return document.querySelector('#resolve-list li:first-child .check-note').textContent;").text,
            "\"Not found in the usual place (you can still install the script)\"");

  ASSERT_TRUE(run_js(app(),
                     "document.getElementById('max-line-chars').value = '100';"
                     "document.getElementById('max-duration').value = '';"
                     "document.getElementById('pause').value = '0';"
                     "document.getElementById('save-settings').click(); return 0;")
                  .ok);
  ASSERT_TRUE(page_has(app(), "document.getElementById('settings-state').textContent === 'Saved.'"))
      << run_js(app(), "return document.getElementById('settings-state').textContent;").text;

  EXPECT_TRUE(std::filesystem::exists(dir_.path() / kSettingsFileName));
  const Settings saved = load_settings(dir_.path());
  EXPECT_EQ(saved.captions.max_line_chars, 80u);
  EXPECT_EQ(saved.captions.max_duration, 1.0);
  EXPECT_EQ(saved.captions.pause, 0.1);
  EXPECT_EQ(saved.mode, TranscriptionMode::Cloud);
}

}  // namespace
}  // namespace orvek::page_window
