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

// True once the caption names its bundled faces ("OrvekCap<n>", n the
// family's place in the style panel's font list) and each is in the
// document's fonts, loaded, in both weights.
constexpr const char* kCaptionFacesLoaded =
    "(() => {"
    " const unquote = (s) => s.trim().replace(/^[\"']|[\"']$/g, '');"
    " const names = document.getElementById('caption').style.fontFamily.split(',').map(unquote)"
    "   .filter((n) => n.startsWith('OrvekCap'));"
    " const faces = Array.from(document.fonts).filter((f) => f.status === 'loaded');"
    " return names.length > 0 && names.every((n) => ['400', '700'].every((w) =>"
    "   faces.some((f) => unquote(f.family) === n && String(f.weight) === w)));"
    "})()";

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
  ASSERT_NO_FATAL_FAILURE(open_listed_result());
  // The clip was allowed and read: the picture's own size is the canvas.
  ASSERT_TRUE(page_has(app(), "document.getElementById('player').videoWidth === 640"))
      << run_js(app(), "const p = document.getElementById('player'); return [p.error && p.error.code, "
                       "document.getElementById('no-video').textContent];")
             .text;
  EXPECT_EQ(run_js(app(), "const p = document.getElementById('player');"
                          "return [p.videoWidth, p.videoHeight, p.classList.contains('audio-only'),"
                          " document.getElementById('no-video').hidden];")
                .text,
            "[640,360,false,true]");
  // Both weights of each caption family arrived as bytes and were registered.
  ASSERT_TRUE(page_has(app(), kCaptionFacesLoaded))
      << run_js(app(), "return [document.getElementById('caption').style.fontFamily,"
                       " document.getElementById('error').textContent];")
             .text;
  // Ethiopic captions: the Ethiopic family, then Noto Sans for Latin words;
  // each name is the family's place in the style panel's font list.
  EXPECT_EQ(run_js(app(), "return document.getElementById('caption').style.fontFamily.split(',')"
                          ".map((s) => s.trim().replace(/^[\"']|[\"']$/g, ''));")
                .text,
            "[\"OrvekCap0\",\"OrvekCap2\"]");
  EXPECT_EQ(run_js(app(), "const o = document.getElementById('st-font').options; return [o[0].value, o[2].value];").text,
            "[\"Noto Sans Ethiopic\",\"Noto Sans\"]");
  EXPECT_EQ(run_js(app(), "const f = document.getElementById('caption').style.fontFamily; "
                          "return document.fonts.check('700 20px ' + f, 'ሰላም');")
                .text,
            "true");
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
