/*
 * Checks that the page cannot load a media file until the application allows it, and can then play
 * it and seek in it. The same path goes through the native side and the page, whose asset
 * addresses must agree.
 */
#include "tests/support/raw_http.h"
#include "tests/support/test_files.h"
#include "tests/window/window_support.h"

namespace orvek::window_test {
namespace {

TEST(Assets, AToneFromTheAssetServerPlaysMutedAndSeeks) {
  WebApp& app = *shared().app;
  testing::TempDir dir;
  // The space and the Ethiopic letters make the path need escaping in both the script and the
  // address.
  const std::string path = testing::make_tone(dir / "tone ሰላም.wav", 2.0).string();
  const std::string literal = platform::script_string_literal(path);
  // Not yet in the scope: the load fails.
  auto refused = run_js(app, "const a = new Audio(); a.muted = true; a.src = orvek.assetUrl(" + literal +
                                 "); return await new Promise((r) => { a.onerror = () => r('error'); "
                                 "a.oncanplay = () => r('loaded'); });");
  EXPECT_EQ(refused.text, "\"error\"");
  ASSERT_TRUE(app.allow_asset(path).ok());
  // The script result is JSON text, so the cut starts at 1 to skip the opening quote and its
  // length leaves off the closing one.
  EXPECT_EQ(app.asset_url(path), run_js(app, "return orvek.assetUrl(" + literal + ");").text.substr(1, app.asset_url(path).size()));
  auto played = run_js(app,
                       "const a = new Audio(); a.muted = true; a.src = orvek.assetUrl(" + literal +
                           "); await new Promise((r, j) => { a.oncanplay = r; a.onerror = () => j('load failed'); });"
                           "await a.play(); await new Promise((r) => { a.ontimeupdate = () => { if (a.currentTime > 0) r(); }; });"
                           "a.currentTime = 1.5; await new Promise((r) => { a.onseeked = r; });"
                           "const at = a.currentTime; a.pause(); return [Math.round(a.duration * 10) / 10, at >= 1.5];");
  ASSERT_TRUE(played.ok) << played.text;
  // The duration is rounded to tenths, so small container or decoder differences still give 2.
  EXPECT_EQ(played.text, "[2,true]");
}

}  // namespace
}  // namespace orvek::window_test
