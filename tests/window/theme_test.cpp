/*
 * Writes the desktop's colour scheme setting and waits until both GTK and the live page report the
 * matching theme. The case is skipped where the desktop schema or its key is not installed.
 */
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <string>

#include "tests/window/window_support.h"

namespace orvek::window_test {
namespace {

bool gtk_prefers_dark() {
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark == TRUE;
}

// The desktop switches between dark and light while the window runs: GTK's
// dark-theme setting and the page's prefers-color-scheme follow each time.
TEST(Theme, ThePageFollowsTheDesktopColorSchemeWhileItRuns) {
  WebApp& app = *shared().app;
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema =
      source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE) : nullptr;
  // Checked before g_settings_new, which aborts the whole process when a schema is missing.
  if (schema == nullptr) GTEST_SKIP() << "no org.gnome.desktop.interface schema on this machine";
  const bool has_key = g_settings_schema_has_key(schema, "color-scheme");
  g_settings_schema_unref(schema);
  if (!has_key) GTEST_SKIP() << "the desktop schema has no color-scheme";

  GSettings* desktop = g_settings_new("org.gnome.desktop.interface");
  // Dark comes twice so that the change is seen in both directions, and both "default" and
  // "prefer-light" must count as light.
  for (const char* scheme : {"prefer-dark", "default", "prefer-dark", "prefer-light"}) {
    SCOPED_TRACE(scheme);
    const bool dark = std::string(scheme) == "prefer-dark";
    ASSERT_TRUE(g_settings_set_string(desktop, "color-scheme", scheme));
    EXPECT_TRUE(wait_until([&] { return gtk_prefers_dark() == dark; }));
    EXPECT_TRUE(page_has(app, std::string("matchMedia('(prefers-color-scheme: dark)').matches === ") +
                                  (dark ? "true" : "false")));
  }
  g_settings_reset(desktop, "color-scheme");
  // Settings are written asynchronously; this blocks until the reset has been written.
  g_settings_sync();
  g_object_unref(desktop);
}

}  // namespace
}  // namespace orvek::window_test
