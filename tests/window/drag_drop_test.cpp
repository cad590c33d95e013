#include <atomic>
#include <cstdlib>
#include <thread>

#include "tests/window/window_support.h"

namespace orvek::window_test {
namespace {

void give_uris(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  gchar* uris[] = {const_cast<gchar*>("file:///media/two%20words/%E1%88%B0.mp4"),
                   const_cast<gchar*>("file:///media/b.wav"), nullptr};
  gtk_selection_data_set_uris(data, uris);
}

// A real X drag from a GTK source window onto the web view, moved by XTest
// (xdotool), reaches the page's drop handlers with the paths.
TEST(DragDrop, FilesDroppedOnTheWindowReachThePage) {
  WebApp& app = *shared().app;
  auto* main = GTK_WINDOW(app.main_window());
  ASSERT_NE(main, nullptr);
  gtk_window_move(main, 0, 0);
  ASSERT_TRUE(run_js(app, "window.drops = []; window.offDrops = orvek.onDragDrop((e) => window.drops.push(e)); return 0;").ok);

  GtkWidget* source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(source), 120, 120);
  gtk_window_move(GTK_WINDOW(source), 1120, 40);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(source), box);
  GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, targets, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(give_uris), nullptr);
  bool began = false;
  g_signal_connect(box, "drag-begin", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer p) {
                     *static_cast<bool*>(p) = true;
                   }),
                   &began);
  gtk_widget_show_all(source);
  ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(source); }));

  // Each step waits for the page to see the last one, so a slow machine
  // only makes it slower.
  auto pointer = [&](const std::string& args) {
    std::atomic<int> rc{-1};
    std::thread t([&] { rc = std::system(("xdotool " + args).c_str()); });
    EXPECT_TRUE(wait_until([&] { return rc != -1; }));
    t.join();
    EXPECT_EQ(rc, 0) << args;
  };
  auto page_has = [&](const char* condition) {
    return wait_until([&] { return run_js(app, std::string("return ") + condition + ";").text == "true"; });
  };
  pointer("mousemove 1180 100 mousedown 1 mousemove 1170 105 mousemove 1150 110");
  // Moves made before GTK has the drag would go to the source window.
  ASSERT_TRUE(wait_until([&] { return began; }));
  pointer("mousemove 900 300 mousemove 600 300");
  ASSERT_TRUE(page_has("window.drops.some((e) => e.type === 'enter')"));
  pointer("mousemove 500 300");
  ASSERT_TRUE(page_has("window.drops.some((e) => e.type === 'over' && e.paths.length === 2)"));
  pointer("mouseup 1");
  ASSERT_TRUE(page_has("window.drops.some((e) => e.type === 'drop')"));
  auto seen = run_js(app,
                     "const d = window.drops; window.offDrops(); return [d[0].type, d.some((e) => e.type === 'over'), "
                     "d.find((e) => e.type === 'drop').paths];");
  EXPECT_EQ(seen.text, "[\"enter\",true,[\"/media/two words/\xE1\x88\xB0.mp4\",\"/media/b.wav\"]]");
  gtk_widget_destroy(source);
  EXPECT_STREQ(webkit_web_view_get_uri(view_of(app)), "orvek://localhost/index.html");
}

void give_text(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  gtk_selection_data_set_text(data, "dragged \xE1\x88\xB0 text", -1);
}

// A drag of text (no file list) stays with WebKit: the text lands in the
// page's text field and the drop handlers see nothing.
TEST(DragDrop, TextDragStaysWithTheWebView) {
  WebApp& app = *shared().app;
  auto* main = GTK_WINDOW(app.main_window());
  ASSERT_NE(main, nullptr);
  gtk_window_move(main, 0, 0);
  ASSERT_TRUE(run_js(app,
                     "window.drops = []; window.offDrops = orvek.onDragDrop((e) => window.drops.push(e));"
                     "const t = document.createElement('textarea'); t.id = 'drag-target';"
                     "t.style = 'position: fixed; left: 100px; top: 200px; width: 400px; height: 200px';"
                     "window.textOvers = 0; t.addEventListener('dragover', () => { window.textOvers++; });"
                     "document.body.appendChild(t); return 0;")
                  .ok);

  GtkWidget* source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(source), 120, 120);
  gtk_window_move(GTK_WINDOW(source), 1120, 40);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(source), box);
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
  gtk_drag_source_add_text_targets(box);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(give_text), nullptr);
  bool began = false;
  g_signal_connect(box, "drag-begin", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer p) {
                     *static_cast<bool*>(p) = true;
                   }),
                   &began);
  gtk_widget_show_all(source);
  ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(source); }));

  EXPECT_EQ(run_tool("xdotool mousemove 1180 100 mousedown 1 mousemove 1170 105 mousemove 1150 110"), 0);
  ASSERT_TRUE(wait_until([&] { return began; }));
  // Each move waits for the view's drag-motion it causes; WebKit tells the
  // page only once it has the dragged data, so move until the page's text
  // field sees the drag, then once more.
  int motions = 0;
  const gulong counter = g_signal_connect(
      view_of(app), "drag-motion", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer p) -> gboolean {
        ++*static_cast<int*>(p);
        return FALSE;
      }),
      &motions);
  EXPECT_EQ(run_tool("xdotool mousemove 900 300 mousemove 400 300"), 0);
  ASSERT_TRUE(wait_until([&] { return motions > 0; }));
  int x = 400;
  for (; x > 200 && run_js(app, "return window.textOvers;").text == "0"; x -= 5) {
    const int before = motions;
    EXPECT_EQ(run_tool("xdotool mousemove " + std::to_string(x - 5) + " 300"), 0);
    ASSERT_TRUE(wait_until([&] { return motions > before; }));
  }
  ASSERT_GT(x, 200) << "the page never saw the drag";
  g_signal_handler_disconnect(view_of(app), counter);
  EXPECT_EQ(run_tool("xdotool mouseup 1"), 0);
  EXPECT_TRUE(page_has(app, "document.getElementById('drag-target').value.includes('dragged \\u1230 text')"));
  auto seen = run_js(app, "const d = window.drops; window.offDrops(); document.getElementById('drag-target').remove();"
                          "return d;");
  EXPECT_EQ(seen.text, "[]");
  gtk_widget_destroy(source);
  EXPECT_STREQ(webkit_web_view_get_uri(view_of(app)), "orvek://localhost/index.html");
}

}  // namespace
}  // namespace orvek::window_test
