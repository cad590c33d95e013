// The application context under the real window: the page's own scripts run,
// nothing inline does, the policy carries the digests and the asset origin,
// an allowed H.264 clip plays, and the window has its icon.

#include <gtk/gtk.h>

#include <string>

#include "app/shell/start.h"
#include "platform/page_files.h"
#include "tests/page_window/page_window_support.h"

namespace orvek::page_window {
namespace {

// Leaves out script-src and the asset origin, which the first case adds at run time before it
// compares the whole string. The comparison is exact, so the order and spacing of the directives
// here count too.
constexpr const char* kPartPolicy =
    "default-src 'self'; img-src 'self' asset: http://asset.localhost data:; media-src 'self' asset: "
    "http://asset.localhost; style-src 'self' 'unsafe-inline'; connect-src ipc: http://ipc.localhost";

using ContextCase = PageWindowCase;

TEST_F(ContextCase, ScriptsRunInlineDoesNotAndTheReportCarriesTheWholePolicy) {
  // The page's scripts ran: it asked for its start-up reply.
  ASSERT_TRUE(wait_until([&] {
    for (const auto& name : seen()) {
      if (name == "app_info") return true;
    }
    return false;
  })) << "the page sent no app_info";

  // The listener is registered before the script is appended, so the violation cannot fire
  // unheard. If nothing is blocked, the promise stays pending and the body never reaches its
  // return. By then the inline script has had its chance to set window.__inline, so ran tells
  // whether it did.
  const JsResult report = run_js(app(),
                                 "const seen = new Promise((r) => document.addEventListener("
                                 "'securitypolicyviolation', (e) => r([e.effectiveDirective, e.originalPolicy]), "
                                 "{once: true}));"
                                 "const s = document.createElement('script'); s.textContent = 'window.__inline = 1;';"
                                 "document.body.append(s);"
                                 "const [directive, policy] = await seen;"
                                 "return {directive, policy, ran: window.__inline === 1};");
  ASSERT_TRUE(report.ok) << report.text;
  auto parsed = json::parse(report.text);
  ASSERT_TRUE(parsed.ok()) << report.text;
  EXPECT_EQ(parsed->find("directive")->as_string(), "script-src-elem");
  EXPECT_FALSE(parsed->find("ran")->as_bool());
  const std::string policy = parsed->find("policy")->as_string();

  const auto digests = platform::ui_script_digests();
  ASSERT_EQ(digests.size(), 2u);
  // Joined in the order ui_script_digests() returns them, so the policy has to list them in that
  // order as well.
  const std::string script_src = "script-src 'self' " + std::string(digests[0]) + " " + std::string(digests[1]);
  const std::string asset = app().asset_origin();
  EXPECT_EQ(policy, platform::add_policy_source(std::string(kPartPolicy) + "; " + script_src, asset,
                                                {"img-src", "media-src"}));
  // Spelled out without add_policy_source, so a fault in that helper cannot hide by changing both
  // sides of the comparison above.
  EXPECT_NE(policy.find("media-src 'self' asset: http://asset.localhost " + asset), std::string::npos) << policy;
  // script-src closes the policy: nothing, the asset origin included, follows the second digest.
  EXPECT_EQ(policy.substr(policy.size() - script_src.size()), script_src);
}

TEST_F(ContextCase, AnAllowedH264ClipLoadsItsMetadata) {
  const auto clip = media_dir() / "clip-h264-640x360.mp4";
  ASSERT_TRUE(std::filesystem::exists(clip)) << clip << " (ORVEK_MEDIA_DIR)";
  ASSERT_TRUE(app().allow_asset(clip).ok());
  // The path goes in as an escaped script literal, so quotes or backslashes in it cannot break the
  // script. A load error rejects the promise and puts the media error code in the failure text.
  // The duration is rounded, so a clip of 1.98 s or 2.04 s still gives 2.
  const JsResult media = run_js(app(),
                                "const v = document.createElement('video'); v.preload = 'metadata';"
                                "v.src = orvek.assetUrl(" + platform::script_string_literal(clip.string()) + ");"
                                "document.body.append(v);"
                                "await new Promise((ok, bad) => { v.onloadedmetadata = ok;"
                                " v.onerror = () => bad(new Error('media error ' + (v.error && v.error.code))); });"
                                "const out = [v.videoWidth, v.videoHeight, Math.round(v.duration)]; v.remove();"
                                "return out;");
  ASSERT_TRUE(media.ok) << media.text;
  EXPECT_EQ(media.text, "[640,360,2]");
}

TEST_F(ContextCase, TheWindowHasThe32By32Icon) {
  // GTK keeps ownership of the icon, so it is not unreferenced here.
  GdkPixbuf* icon = gtk_window_get_icon(GTK_WINDOW(app().main_window()));
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
  EXPECT_EQ(gdk_pixbuf_get_height(icon), 32);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon));
}

}  // namespace
}  // namespace orvek::page_window
