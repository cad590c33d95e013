// The preview under the real window: a saved result over an H.264 clip opens
// through the real open_job (which allows the clip as an asset), the caption
// fonts come as the real font_file bytes of the bundled fonts, and WebKitGTK
// draws the caption's lines in the loaded family over the picture.

#include <filesystem>
#include <string>

#include "base/fs.h"
#include "tests/app/app_support.h"
#include "tests/page_window/page_window_support.h"

namespace orvek::page_window {
namespace {

constexpr const char* kClip = "clip-h264-640x360.mp4";

class PreviewCase : public PageWindowCase {
 protected:
  std::shared_ptr<AppState> make_state(const std::filesystem::path& dir) override {
    const auto clip = media_dir() / kClip;
    Entry e;
    e.id = "job_7e1a";
    e.path = clip.string();
    e.name = kClip;
    e.created = 1767600000;
    e.state = EntryState::Done;
    e.progress = 1.0;
    e.phase = JobPhase::Done;
    e.started = true;
    e.audio_seconds = 2.0;
    const std::string words =
        R"([{"text":"ሰላም","start":0.1,"end":0.6},{"text":"ለሁላችሁ","start":0.7,"end":1.2},)"
        R"({"text":"እንኳን","start":1.25,"end":1.5},{"text":"ደህና","start":1.55,"end":1.9}])";
    const std::string done = R"({"id":"job_7e1a","path":)" + json::to_compact(clip.string()) +
                             R"(,"cues":[{"start":0.1,"end":1.9,"lines":["ሰላም ለሁላችሁ እንኳን ደህና"],"words":)" +
                             words + R"(}],"words":)" + words +
                             R"(,"audio_seconds":2.0,"approximate_timing":false,"backend":"Orvek AI cloud",)"
                             R"("reused":false,"speakers":[],"language":"am"})";
    std::filesystem::create_directories(dir / "results");
    EXPECT_TRUE(write_file_in_place(dir / "results" / "job_7e1a.json", done).ok());
    Settings settings = default_settings();
    settings.guide_seen = true;
    return testing::make_state(dir, {e}, nullptr, std::move(settings));
  }
};

TEST_F(PreviewCase, DrawsTheCaptionInTheBundledFontOverTheClip) {
  ASSERT_TRUE(std::filesystem::exists(media_dir() / kClip)) << media_dir();
  ASSERT_TRUE(page_has(app(), "document.querySelector('#job-list .job-open') !== null"));
  ASSERT_TRUE(run_js(app(), "document.querySelector('#job-list .job-open').click(); return 0;").ok);
  ASSERT_TRUE(page_has(app(), "current.cues.length === 1 && !document.getElementById('result').hidden"))
      << run_js(app(), "return document.getElementById('toasts').textContent;").text;
  // The clip was allowed and read: the picture's own size is the canvas.
  ASSERT_TRUE(page_has(app(), "document.getElementById('player').videoWidth === 640"))
      << run_js(app(), "const p = document.getElementById('player'); return [p.error && p.error.code, "
                       "document.getElementById('no-video').textContent];")
             .text;
  EXPECT_EQ(run_js(app(), "const c = canvasSize(); return c.width + 'x' + c.height;").text, "\"640x360\"");
  // Both weights of the main family arrived as bytes and were registered.
  ASSERT_TRUE(page_has(app(), "fontList.length > 0 && fontLoads.size > 0"))
      << run_js(app(), "return document.getElementById('error').textContent;").text;
  ASSERT_TRUE(run_js(app(), "await ensureFonts(); lastCue = -2; paint(); return 0;").ok);
  EXPECT_EQ(run_js(app(), "return fontInfo().family;").text, "\"Noto Sans Ethiopic\"");
  EXPECT_EQ(run_js(app(), "const f = document.getElementById('caption').style.fontFamily; "
                          "return document.fonts.check('700 20px ' + f, 'ሰላም');")
                .text,
            "true");
  // Ethiopic captions: the Ethiopic family, then Noto Sans for Latin words.
  EXPECT_EQ(run_js(app(), "return fontStack();").text, "\"\\\"OrvekCap0\\\", \\\"OrvekCap2\\\"\"");
  // Paused before its end: the one cue is drawn, its lines shown.
  EXPECT_EQ(run_js(app(), "return Array.from(document.querySelectorAll('#caption .ln'), (l) => l.textContent).join('|');")
                .text,
            "\"ሰላም ለሁላችሁ እንኳን ደህና\"");
  EXPECT_EQ(run_js(app(), "const r = document.querySelector('#caption .ln').getBoundingClientRect(); "
                          "return r.width > 0 && r.height > 0;")
                .text,
            "true");

  ASSERT_TRUE(run_js(app(), "const top = document.querySelector('.studio').getBoundingClientRect().top; "
                          "window.scrollTo(0, top + window.scrollY - 72); return 0;").ok);
  snapshot(app(), "window-preview.png");
}

}  // namespace
}  // namespace orvek::page_window
