// The exports under the real window: an SRT written through the real save
// dialog, and a video of a short H.264 clip with the captions burned in by
// the system's ffmpeg, both read back with ffprobe and ffmpeg.

#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/video/tool.h"
#include "base/fs.h"
#include "platform/process.h"
#include "tests/app/app_support.h"
#include "tests/page_window/page_window_support.h"

namespace orvek::page_window {
namespace {

constexpr const char* kClip = "clip-h264-320x240.mp4";
constexpr int kWidth = 320;
constexpr int kHeight = 240;

class ExportCase : public PageWindowCase {
 protected:
  std::shared_ptr<AppState> make_state(const std::filesystem::path& dir) override {
    // A copy in the case's folder: the proposed names land beside it.
    std::error_code ec;
    std::filesystem::copy_file(media_dir() / kClip, dir / kClip, ec);
    EXPECT_FALSE(ec) << ec.message();
    Settings settings = default_settings();
    settings.guide_seen = true;
    auto entry = place_saved_result(dir, dir / kClip);
    return testing::make_state(dir, {entry}, nullptr, std::move(settings));
  }

  // The one file chooser, answered once it has its folder and the proposed
  // name together (an accept before that may be held back by GTK).
  void accept_save_dialog(const char* filter, const std::string& proposed) {
    GtkWidget* dialog = window_test::wait_for_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG);
    ASSERT_NE(dialog, nullptr);
    GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(dialog));
    ASSERT_EQ(g_slist_length(filters), 1u);
    EXPECT_STREQ(gtk_file_filter_get_name(GTK_FILE_FILTER(filters->data)), filter);
    g_slist_free(filters);
    std::string chosen;
    ASSERT_TRUE(wait_until([&] {
      gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
      chosen = file != nullptr ? file : "";
      g_free(file);
      return !chosen.empty();
    }));
    EXPECT_EQ(chosen, proposed);
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  }

  std::string page_alert() { return run_js(app(), "return document.getElementById('error').textContent;").text; }
};

std::filesystem::path ffmpeg() { return ffmpeg_tool_path({}); }

// ffprobe's one answer for the first stream of `path`.
std::string probe(const std::filesystem::path& path, const std::string& entries) {
  auto ran = platform::run_captured({(ffmpeg().parent_path() / "ffprobe").string(), "-v", "error", "-select_streams",
                                     "0", "-show_entries", "stream=" + entries, "-of", "csv=p=0", path.string()});
  if (!ran.ok()) return "ffprobe: " + ran.error();
  std::string out = ran->out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return ran->exit_code == 0 ? out : "ffprobe failed: " + ran->err;
}

// The picture at 0.5 s as RGB bytes.
std::string frame_at_half_second(const std::filesystem::path& video) {
  auto ran = platform::run_captured({ffmpeg().string(), "-hide_banner", "-nostdin", "-loglevel", "error", "-ss", "0.5",
                                     "-i", video.string(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24",
                                     "pipe:1"});
  return ran.ok() && ran->exit_code == 0 ? ran->out : std::string();
}

// Pixels of rows [from, to) whose colour moved by more than 64 in a channel.
int changed_pixels(const std::string& a, const std::string& b, int from, int to) {
  int n = 0;
  for (int y = from; y < to; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      for (int c = 0; c < 3; ++c) {
        const std::size_t i = (static_cast<std::size_t>(y) * kWidth + x) * 3 + c;
        if (std::abs(static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i])) > 64) {
          ++n;
          break;
        }
      }
    }
  }
  return n;
}

TEST_F(ExportCase, AnSrtThroughTheSaveDialogAndAVideoWithTheCaptionsBurnedIn) {
  ASSERT_TRUE(std::filesystem::exists(dir_ / kClip)) << media_dir();
  ASSERT_FALSE(ffmpeg().empty()) << "no ffmpeg on PATH";
  ASSERT_NO_FATAL_FAILURE(open_listed_result());
  ASSERT_TRUE(page_has(app(), "document.getElementById('player').videoWidth === 320")) << page_alert();

  // SRT through the save dialog, proposed beside the clip.
  const auto srt = dir_ / "clip-h264-320x240.srt";
  ASSERT_TRUE(run_js(app(), "document.getElementById('export-srt').click(); return 0;").ok);
  accept_save_dialog("SRT", srt.string());
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(srt) && std::filesystem::file_size(srt) > 0; }))
      << page_alert();
  EXPECT_EQ(probe(srt, "codec_name"), "subrip");
  auto text = read_file(srt);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("Hello there, this is a test."), std::string::npos) << *text;

  // The video, through the system's encoder.
  const auto mp4 = dir_ / "clip-h264-320x240.captioned.mp4";
  ASSERT_TRUE(run_js(app(), "document.getElementById('error').hidden = true;"
                            "document.getElementById('export-video').click(); return 0;")
                  .ok);
  accept_save_dialog("MP4 video", mp4.string());
  ASSERT_TRUE(page_has(app(), "document.getElementById('video-text').textContent === 'Video exported.'"))
      << run_js(app(), "return document.getElementById('video-text').textContent;").text << " " << page_alert();
  EXPECT_EQ(run_js(app(), "return document.getElementById('video-cancel').hidden && "
                          "document.getElementById('video-track').hidden;")
                .text,
            "true");
  ASSERT_TRUE(std::filesystem::exists(mp4));
  EXPECT_EQ(probe(mp4, "codec_name,width,height"), "h264,320,240");

  const std::string before = frame_at_half_second(dir_ / kClip);
  const std::string after = frame_at_half_second(mp4);
  const std::size_t bytes = static_cast<std::size_t>(kWidth) * kHeight * 3;
  ASSERT_EQ(before.size(), bytes);
  ASSERT_EQ(after.size(), bytes);
  // The caption stands at the bottom: its band changed, the top third did not.
  const int band = changed_pixels(before, after, kHeight * 3 / 4, kHeight);
  const int top = changed_pixels(before, after, 0, kHeight / 3);
  EXPECT_GT(band, 300) << "caption band";
  EXPECT_LT(top, 50) << "top third";

  ASSERT_TRUE(run_js(app(), "const top = document.querySelector('.toolbar').getBoundingClientRect().top; "
                            "window.scrollTo(0, top + window.scrollY - 72); return 0;")
                  .ok);
  snapshot(app(), "window-export.png");
}

}  // namespace
}  // namespace orvek::page_window
