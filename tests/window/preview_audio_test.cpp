// The preview that preview_audio answers, played by the page's own <audio>
// element through the asset server.

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/account/session.h"
#include "app/shell/command_table.h"
#include "app/shell/dispatcher.h"
#include "tests/support/app_state.h"
#include "tests/support/test_files.h"
#include "tests/window/window_support.h"

namespace orvek::window_test {
namespace {

using orvek::testing::TempDir;

TEST(PreviewAudio, TheAnsweredPreviewPlaysInTheWindowAtItsSampleLength) {
  TempDir dir;
  auto dispatcher = std::make_shared<Dispatcher>(command_table());
  dispatcher->attach(web_app_handle(*shared().app));
  dispatcher->manage(orvek::testing::make_state(dir / "data"));

  // Ten seconds at 44.1 kHz stereo: the preview is resampled and mixed down.
  const std::string media = (dir / "ten seconds.wav").string();
  // Needs the sox program on the path; without it the case fails here.
  ASSERT_EQ(std::system(("sox -n -r 44100 -c 2 -b 16 '" + media + "' synth 10 sine 300 sine 500").c_str()), 0);
  WebApp& app = *shared().app;
  const std::string literal = platform::script_string_literal(media);
  // The sink is shared with other cases, so the script is cleared right after the call and before
  // the first check that could leave the test early.
  shared().sink->script = [dispatcher](Call& call) { return dispatcher->handle(call); };
  auto answered = run_js(app, "return await orvek.invoke('preview_audio', {path: " + literal + "});");
  shared().sink->script = nullptr;
  ASSERT_TRUE(answered.ok) << answered.text;
  ASSERT_GT(answered.text.size(), 2u);
  // The answer is a JSON string, so the first and last characters are its quotes. The quoted form
  // is used again below as a JavaScript literal.
  const std::filesystem::path wav = answered.text.substr(1, answered.text.size() - 2);
  ASSERT_TRUE(std::filesystem::is_regular_file(wav)) << answered.text;
  EXPECT_EQ(wav.parent_path(), dir / "data" / "preview");
  // A 44-byte WAV header, then two bytes for each mono sample: ten seconds at 16,000 samples a
  // second is 160,000 samples, or 320,044 bytes in all.
  const auto samples = (std::filesystem::file_size(wav) - 44) / 2;
  EXPECT_EQ(samples, 160000u);

  auto played = run_js(app, "const a = new Audio(); a.muted = true; a.src = orvek.assetUrl(" + answered.text +
                                "); await new Promise((r, j) => { a.onloadedmetadata = r; a.onerror = () => "
                                "j('load failed'); }); return a.duration;");
  ASSERT_TRUE(played.ok) << played.text;
  // 160,000 / 16,000 gives 10 seconds, and the player may differ by a millisecond.
  EXPECT_NEAR(std::stod(played.text), static_cast<double>(samples) / 16000.0, 1e-3);
}

}  // namespace
}  // namespace orvek::window_test
