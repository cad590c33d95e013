#include <cairo.h>

#include <filesystem>

#include "tests/support/test_files.h"
#include "tests/window/window_support.h"

namespace orvek::window_test {
namespace {

TEST(PageScheme, ServesTheTableExactlyUnderThePolicy) {
  WebApp& app = *shared().app;
  auto loaded = run_js(app,
                       "return [window.scriptRan === true, window.inlineRan === undefined, "
                       "getComputedStyle(document.body).backgroundColor, typeof window.orvek, "
                       "Object.isFrozen(window.orvek), location.href, document.title];");
  ASSERT_TRUE(loaded.ok) << loaded.text;
  EXPECT_EQ(loaded.text,
            "[true,true,\"rgb(1, 2, 3)\",\"object\",true,\"orvek://localhost/index.html\",\"Window test\"]");

  // The header's policy is in force (the inline script above did not run);
  // a violation report carries its exact text.
  const std::string policy = platform::add_policy_source(kPolicy, app.asset_origin(), {"img-src", "media-src"});
  EXPECT_NE(policy.find(app.asset_origin()), std::string::npos);
  auto violation = run_js(app,
                          "return await new Promise((r) => { document.addEventListener('securitypolicyviolation', "
                          "(e) => r([e.violatedDirective, e.originalPolicy]), {once: true}); const s = "
                          "document.createElement('script'); s.textContent = 'window.injected = 1'; "
                          "document.body.appendChild(s); });");
  EXPECT_EQ(violation.text, "[\"script-src-elem\"," + platform::script_string_literal(policy) + "]");

  // Loaded as scripts: a served file loads (even a style sheet), a missing one errors.
  const struct {
    const char* path;
    const char* result;
  } rows[] = {{"/style.css", "load"},   {"/", "error"},          {"/INDEX.HTML", "error"}, {"/../x", "error"},
              {"/index.html/", "error"}, {"/style.css.br", "error"}, {"/app", "error"}};
  for (const auto& row : rows) {
    auto status = run_js(app, std::string("return await new Promise((r) => { const s = document.createElement('script'); "
                                          "s.onload = () => r('load'); s.onerror = () => r('error'); s.src = '") +
                                  row.path + "'; document.head.appendChild(s); });");
    EXPECT_EQ(status.text, std::string("\"") + row.result + "\"") << row.path;
  }
  auto fetched = run_js(app, "try { await fetch('/index.html'); return 'fetched'; } catch (e) { return 'refused'; }");
  EXPECT_EQ(fetched.text, "\"refused\"");
}

TEST(PageScheme, RefusesOtherOriginsNavigationAndWindows) {
  WebApp& app = *shared().app;
  testing::TempDir dir;
  testing::write_bytes(dir / "note.txt", "allowed");
  ASSERT_TRUE(app.allow_asset(dir / "note.txt").ok());
  // Reachable to media elements, yet not to fetch: connect-src leaves it out.
  auto fetched = run_js(app, "try { await fetch(orvek.assetUrl(" +
                                 platform::script_string_literal((dir / "note.txt").string()) +
                                 ")); return 'fetched'; } catch (e) { return 'refused'; }");
  EXPECT_EQ(fetched.text, "\"refused\"");

  // WebKit itself stops a secure page going to plain http or file:; the
  // https sentinel after each reaches our refusal, so by the time it is
  // counted the target before it was dealt with.
  for (const char* target : {"http://127.0.0.1:9/", "file:///etc/hostname", "https://example.invalid/"}) {
    const int before = platform::test_hooks::refused_navigations(app);
    auto r = run_js(app, std::string("location.href = '") + target + "'; return 1;");
    EXPECT_TRUE(r.ok) << r.text;
    auto s = run_js(app, "location.href = 'https://sentinel.invalid/'; return 1;");
    EXPECT_TRUE(s.ok) << s.text;
    EXPECT_TRUE(wait_until([&] { return platform::test_hooks::refused_navigations(app) > before; })) << target;
    EXPECT_STREQ(webkit_web_view_get_uri(view_of(app)), "orvek://localhost/index.html") << target;
  }
  auto opened = run_js(app, "return window.open('orvek://localhost/index.html') === null;");
  EXPECT_EQ(opened.text, "true");
  // WebKit's own script dialogs are answered unseen (alert shows nothing,
  // the page's confirm goes through the dialog operations: Dialogs tests);
  // nothing waits for a person.
  auto dialogs = run_js(app, "return [alert('a') === undefined, prompt('c')];");
  EXPECT_EQ(dialogs.text, "[true,null]");
  // Permission requests (here: the camera) are denied.
  auto media = run_js(app,
                      "try { await navigator.mediaDevices.getUserMedia({video: true}); return 'granted'; } "
                      "catch (e) { return 'denied'; }");
  EXPECT_EQ(media.text, "\"denied\"");
  auto still = run_js(app, "return location.href;");
  EXPECT_EQ(still.text, "\"orvek://localhost/index.html\"");
  EXPECT_TRUE(app.page_live());
}

TEST(PageScheme, SnapshotShowsThePage) {
  WebApp& app = *shared().app;
  cairo_surface_t* surface = snapshot_surface(app);
  ASSERT_NE(surface, nullptr);
  EXPECT_EQ(cairo_image_surface_get_width(surface), 1040);
  EXPECT_EQ(cairo_image_surface_get_height(surface), 720);
  // The page's own background colour fills the corner.
  cairo_surface_flush(surface);
  const unsigned char* px = cairo_image_surface_get_data(surface);
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(px[0], 3);  // BGRA
  EXPECT_EQ(px[1], 2);
  EXPECT_EQ(px[2], 1);
  EXPECT_EQ(cairo_surface_write_to_png(surface, "window-page.png"), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(surface);
}

}  // namespace
}  // namespace orvek::window_test
