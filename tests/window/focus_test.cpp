#include <string>

#include "tests/window/window_support.h"

// Last: X11 defines macros (Status, Bool) that clash with names above.
#include <gdk/gdkx.h>

namespace orvek::window_test {
namespace {

// Without a window manager nothing gives focus by itself: xdotool sets the
// X input focus on the main window, then on another window of ours.
TEST(Focus, HasFocusFollowsTheXInputFocus) {
  WebApp& app = *shared().app;
  auto* main = GTK_WIDGET(app.main_window());
  ASSERT_NE(main, nullptr);
  ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(main); }));
  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(other), 100, 100);
  gtk_widget_show(other);
  ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(other); }));
  const auto xid = [](GtkWidget* w) { return std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(w))); };

  EXPECT_EQ(run_tool("xdotool windowfocus --sync " + xid(main)), 0);
  EXPECT_TRUE(wait_until([&] { return app.has_focus(); }));
  EXPECT_EQ(run_tool("xdotool windowfocus --sync " + xid(other)), 0);
  EXPECT_TRUE(wait_until([&] { return !app.has_focus(); }));
  EXPECT_EQ(run_tool("xdotool windowfocus --sync " + xid(main)), 0);
  EXPECT_TRUE(wait_until([&] { return app.has_focus(); }));
  // The later cases find the main window without focus, as before.
  EXPECT_EQ(run_tool("xdotool windowfocus --sync " + xid(other)), 0);
  EXPECT_TRUE(wait_until([&] { return !app.has_focus(); }));
  gtk_widget_destroy(other);
}

}  // namespace
}  // namespace orvek::window_test
