/*
 * Checks what the scripts put into the page do with link clicks, alert and Notification. SetUp
 * replaces the native operation behind the page's opener with a recorder, so a click that would
 * open an address only adds it to the fixture's list. Each click is synthetic and is followed by a
 * sentinel call through the same operation, which marks the point where the list can be compared.
 */
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/bridge.h"
#include "tests/window/window_support.h"

namespace orvek::window_test {
namespace {

using platform::Reply;

// The opener operations the page sends, recorded instead of opened.
class PluginScripts : public ::testing::Test {
 protected:
  // Registered again for each case because the recorder writes to that case's own list.
  void SetUp() override {
    app().register_operation("opener.open_url", [this](const std::string& args, Reply reply) {
      auto parsed = json::parse(args);
      const json::Value* url = parsed.ok() ? parsed->find("url") : nullptr;
      // A missing or non-string address is recorded as "?", so a malformed call shows up in the
      // comparison instead of vanishing.
      urls.push_back(url != nullptr && url->kind() == json::Kind::String ? url->as_string() : "?");
      // The page awaits this answer; without it the sentinel call in the table test would never
      // finish.
      reply.value("null");
    });
    // The last click handler of the window notes what came before it and
    // keeps the page from following any link.
    ASSERT_TRUE(run_js(app(),
                       "if (!window.lastClickSeen) { window.lastClickSeen = true; window.addEventListener('click', "
                       "(e) => { window.prevented = e.defaultPrevented; e.preventDefault(); }); } return 0;")
                    .ok);
  }
  static WebApp& app() { return *shared().app; }
  std::vector<std::string> urls;
};

// In these rows a click is taken over when the link targets _blank or when Ctrl or Shift is held.
// Alt, Meta, another button, an earlier cancel or a scheme outside http, https, mailto and tel
// leaves it alone, and Alt wins over Ctrl.
TEST_F(PluginScripts, ClickListenerAsTable) {
  const struct {
    const char* href;    // null: a link without an address; "": no link at all
    const char* target;  // "" for none
    const char* event;   // MouseEvent init
    bool cancelled;      // an earlier handler cancels the click
    const char* opened;  // null: left alone
  } rows[] = {
      {"https://orvek.example/terms", "_blank", "{}", false, "https://orvek.example/terms"},
      {"https://orvek.example/terms", "", "{}", false, nullptr},
      {"https://orvek.example/terms", "", "{ctrlKey: true}", false, "https://orvek.example/terms"},
      {"https://orvek.example/terms", "", "{shiftKey: true}", false, "https://orvek.example/terms"},
      {"https://orvek.example/terms", "_self", "{}", false, nullptr},
      {"https://orvek.example/terms", "_blank", "{metaKey: true}", false, nullptr},
      {"https://orvek.example/terms", "_blank", "{altKey: true}", false, nullptr},
      {"https://orvek.example/terms", "_blank", "{ctrlKey: true, altKey: true}", false, nullptr},
      {"https://orvek.example/terms", "_blank", "{button: 1}", false, nullptr},
      {"https://orvek.example/terms", "_blank", "{button: 2}", false, nullptr},
      {"https://orvek.example/terms", "_blank", "{}", true, nullptr},
      {"http://orvek.example/x", "_blank", "{}", false, "http://orvek.example/x"},
      {"mailto:help@orvek.example", "_blank", "{}", false, "mailto:help@orvek.example"},
      {"tel:+251111", "", "{shiftKey: true}", false, "tel:+251111"},
      {"javascript:void(0)", "_blank", "{}", false, nullptr},
      {"file:///etc/passwd", "_blank", "{}", false, nullptr},
      {"orvek://localhost/index.html", "_blank", "{}", false, nullptr},
      {"data:text/html,x", "_blank", "{}", false, nullptr},
      {nullptr, "_blank", "{}", false, nullptr},
      {"", "", "{ctrlKey: true}", false, nullptr},
  };
  for (const auto& row : rows) {
    urls.clear();
    std::string make;
    if (row.href != nullptr && *row.href == '\0') {
      make = "const holder = document.createElement('div');";
    } else {
      make = "const holder = document.createElement('a');";
      // A null address must skip this step: the anchor then has no href at all, which differs from
      // an empty one.
      if (row.href != nullptr) make += "holder.href = " + platform::script_string_literal(row.href) + ";";
      if (*row.target) make += "holder.target = '" + std::string(row.target) + "';";
    }
    // The click lands on an element inside the link.
    const std::string script =
        make + "const inner = document.createElement('span'); inner.textContent = 'link'; holder.appendChild(inner);"
               "document.body.appendChild(holder);" +
        (row.cancelled ? "holder.addEventListener('click', (e) => e.preventDefault());" : "") +
        "window.prevented = null; inner.dispatchEvent(new MouseEvent('click', Object.assign({bubbles: true, "
        "cancelable: true, composed: true}, " +
        row.event +
        ")));"
        "holder.remove(); const prevented = window.prevented;"
        // One more operation after the click: any call it made has arrived.
        "await orvek.opener.openUrl('sentinel'); return prevented;";
    auto r = run_js(app(), script);
    ASSERT_TRUE(r.ok) << r.text;
    // The order matters: the tel row expects "tel:+251111" and then "sentinel", while a row left
    // alone expects "sentinel" by itself.
    std::vector<std::string> expected;
    if (row.opened != nullptr) expected.push_back(row.opened);
    expected.push_back("sentinel");
    const std::string what = std::string(row.href ? row.href : "(no address)") + " " + row.target + " " + row.event;
    EXPECT_EQ(urls, expected) << what;
    // The window's handler reads defaultPrevented before it cancels the click itself, so true
    // means the page's listener took the click or the row's own handler cancelled it.
    EXPECT_EQ(r.text, (row.opened != nullptr || row.cancelled) ? "true" : "false") << what;
  }
  // Even the clicks left alone did not move the page, which the following cases still use.
  EXPECT_STREQ(webkit_web_view_get_uri(view_of(app())), "orvek://localhost/index.html");
}

TEST_F(PluginScripts, AlertShowsNothingAndNotificationsAreDenied) {
  int script_dialogs = 0;
  const gulong handler =
      g_signal_connect(view_of(app()), "script-dialog", G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog*, gpointer p) {
                         ++*static_cast<int*>(p);
                         // FALSE lets the signal go on to other handlers, so counting does not
                         // change how a dialog is treated.
                         return FALSE;
                       }),
                       &script_dialogs);
  GList* before = gtk_window_list_toplevels();
  // The shared app's own window may be in this count, so the test compares before and after
  // instead of expecting zero. Only the list is freed; GTK keeps the windows.
  const guint toplevels = g_list_length(before);
  g_list_free(before);
  auto r = run_js(app(),
                  "const a = alert('Hello'); const n = new Notification('Captions ready', {body: 'x'});"
                  "let called = null; const asked = await Notification.requestPermission((p) => { called = p; });"
                  "return [a === undefined, Notification.permission, asked, called, n.title, n instanceof "
                  "EventTarget];");
  // The two "denied" after the permission are the promise's result and the callback's argument.
  // The constructor still gives an object with its title, so page code that builds a notification
  // does not throw.
  EXPECT_EQ(r.text, "[true,\"denied\",\"denied\",\"denied\",\"Captions ready\",true]");
  GList* after = gtk_window_list_toplevels();
  EXPECT_EQ(g_list_length(after), toplevels);
  g_list_free(after);
  EXPECT_EQ(script_dialogs, 0);
  // The handler points at a local counter while the view outlives this test, so it must be
  // disconnected before returning. The checks above are EXPECT so that a failure does not skip
  // this.
  g_signal_handler_disconnect(view_of(app()), handler);
}

}  // namespace
}  // namespace orvek::window_test
