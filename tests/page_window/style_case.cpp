// The style panel under the real window: WebKitGTK keeps colour fields out
// of the tab order, so the keyboard must still reach each colour and change
// it through the web view's own colour chooser.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/state/settings.h"
#include "tests/app/app_support.h"
#include "tests/page_window/page_window_support.h"

namespace orvek::page_window {
namespace {

class StyleCase : public OneCaptionCase {
 protected:
  // Presses `key` and waits for the focus to move; gives the label (else
  // the id) of the focused element.
  std::string press(const std::string& key) {
    const std::string before = run_js(app(), "return window.__moves;").text;
    EXPECT_EQ(window_test::run_tool("xdotool key " + key), 0);
    EXPECT_TRUE(page_has(app(), "String(window.__moves) !== '" + before + "'")) << key;
    return run_js(app(), "const el = document.activeElement; return el.getAttribute('aria-label') || el.id;").text;
  }
};

struct Chooser {
  int asked = 0;
};

// The chooser answers from the main loop, as the real one does once the user
// has picked a colour.
gboolean answer_chooser(WebKitWebView*, WebKitColorChooserRequest* request, gpointer data) {
  static_cast<Chooser*>(data)->asked++;
  g_object_ref(request);
  g_idle_add(
      [](gpointer r) -> gboolean {
        auto* req = static_cast<WebKitColorChooserRequest*>(r);
        const GdkRGBA blue{0.2, 0.4, 1.0, 1.0};
        webkit_color_chooser_request_set_rgba(req, &blue);
        webkit_color_chooser_request_finish(req);
        g_object_unref(req);
        return G_SOURCE_REMOVE;
      },
      request);
  return TRUE;
}

TEST_F(StyleCase, TabReachesEveryColourAndEnterChangesIt) {
  ASSERT_NO_FATAL_FAILURE(open_listed_result());
  ASSERT_NO_FATAL_FAILURE(focus_view(app()));
  // From the style panel's first control to Reset style, by Tab alone.
  ASSERT_TRUE(run_js(app(), "window.__moves = 0; document.addEventListener('focusin', () => window.__moves++);"
                            "document.querySelector('#style-form .select-trigger').focus(); return 0;")
                  .ok);
  std::vector<std::string> colours;
  for (int k = 0; k < 40; k++) {
    const std::string at = press("Tab");
    if (at.find("color\"") != std::string::npos) colours.push_back(at);
    if (at == "\"st-reset\"") break;
  }
  EXPECT_EQ(colours, (std::vector<std::string>{"\"Text color\"", "\"Highlight color\"", "\"Stroke color\"",
                                               "\"Box color\""}));

  // Back to the box colour, then Enter opens the chooser; its colour is the
  // box's, and saved.
  Chooser chooser;
  WebKitWebView* view = window_test::view_of(app());
  const gulong handler = g_signal_connect(view, "run-color-chooser", G_CALLBACK(answer_chooser), &chooser);
  std::string at;
  for (int k = 0; k < 8 && at != "\"Box color\""; k++) at = press("shift+Tab");
  ASSERT_EQ(at, "\"Box color\"");
  // The field shows the ring while its key has the focus.
  EXPECT_EQ(run_js(app(), "return getComputedStyle(document.getElementById('st-box-color')).boxShadow !== 'none';").text,
            "true");
  ASSERT_EQ(window_test::run_tool("xdotool key Return"), 0);
  // The form shows the box on, and the preview's caption box takes the colour.
  EXPECT_TRUE(page_has(app(), "document.getElementById('st-box-color').value === '#3366ff'"
                              " && document.getElementById('st-box').checked"
                              " && getComputedStyle(document.querySelector('#caption .box')).backgroundColor"
                              " === 'rgba(51, 102, 255, 0.6)'"))
      << run_js(app(), "return [document.getElementById('st-box-color').value, document.getElementById('st-box').checked,"
                       " getComputedStyle(document.querySelector('#caption .box')).backgroundColor];")
             .text;
  g_signal_handler_disconnect(view, handler);
  EXPECT_EQ(chooser.asked, 1);
  // The page's save reaches settings.json.
  EXPECT_TRUE(wait_until([&] {
    const Style saved = load_settings(dir_.path()).style;
    return saved.box_color == "#3366ff" && saved.box_enabled;
  })) << load_settings(dir_.path()).style.box_color;
}

}  // namespace
}  // namespace orvek::page_window
