/*
 * Drives the page's save, open, ask and confirm dialogs from script and checks both the GTK
 * widgets that appear and the values the page gets back. The usual path is start_call, then
 * waiting for the toplevel, then sending a response or a key press, then answer, which reads the
 * outcome from window.answer. That slot and the WebApp are shared by the cases, so a call has to
 * be settled before the next one starts. The filter case leaves the page out and asks GTK
 * directly.
 */
#include <string>

#include "base/json.h"
#include "platform/dialogs.h"
#include "platform/linux/dialogs_gtk.h"
#include "tests/support/test_files.h"
#include "tests/window/window_support.h"

// Last: X11 defines macros (Status, Bool) that clash with names above.
#include <gdk/gdkx.h>

namespace orvek::window_test {
namespace {

// Starts a page call without waiting for it; its outcome lands in
// window.answer as {value} or {error}.
void start_call(WebApp& app, const std::string& call) {
  // The slot is cleared in the same script that makes the call, because answer takes anything
  // other than undefined as the outcome, and an old one would pass for the new. Returning 0
  // instead of the promise lets run_js finish while the dialog is still open.
  auto r = run_js(app, "window.answer = undefined; (" + call +
                           ").then((value) => { window.answer = {value}; }, (error) => { window.answer = {error}; });"
                           " return 0;");
  ASSERT_TRUE(r.ok) << r.text;
}

// Waits for the outcome and returns it as JSON text. The wrapper object keeps a null result apart
// from no result: a closed dialog reads {"value":null}, an unsettled call leaves undefined. The
// wait is an EXPECT because gtest's ASSERT macros need a function that returns void.
std::string answer(WebApp& app) {
  EXPECT_TRUE(page_has(app, "window.answer !== undefined"));
  return run_js(app, "return window.answer;").text;
}

std::string js_string(const std::string& text) { return platform::script_string_literal(text); }

// Builds the expected side of a comparison, so a path with unusual characters is escaped by the
// JSON writer and not by hand in each case.
std::string json_string(const std::string& text) {
  json::Writer w;
  w.string(text);
  return w.take();
}

// True once the chooser has its folder and the proposed name together: an
// accept before that may be held back by GTK while it loads the folder.
bool chooser_ready(GtkWidget* dialog) {
  return wait_until([&] {
    // GTK returns a newly allocated string or null here, so each poll has to free its own copy;
    // g_free accepts null.
    gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    const bool ready = file != nullptr;
    g_free(file);
    return ready;
  });
}

class Dialogs : public ::testing::Test {
 protected:
  // Runs before each case on the same shared app, so registering the dialogs again has to leave
  // them working.
  void SetUp() override { platform::register_dialogs(app()); }
  // A dialog a failed case left open is modal: it would hold the input of
  // every window case after it.
  void TearDown() override {
    while (GtkWidget* left = find_toplevel(GTK_TYPE_DIALOG)) gtk_widget_destroy(left);
  }
  static WebApp& app() { return *shared().app; }
};

TEST_F(Dialogs, SaveGivesTheChosenPathOrNull) {
  testing::TempDir dir;
  // Spaces and three Ethiopic letters, given as UTF-8 bytes, have to come through the script, the
  // chooser and the JSON reply unchanged. The file itself is not created, so accepting the name
  // has nothing to overwrite and brings up no second question.
  const std::string proposed = (dir / "two words \xE1\x88\xB0\xE1\x88\x8B\xE1\x88\x9D.srt").string();
  const std::string call = "orvek.dialog.save({defaultPath: " + js_string(proposed) +
                           ", filters: [{name: 'SubRip captions', extensions: ['srt']}]})";
  start_call(app(), call);
  GtkWidget* dialog = wait_for_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG);
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(app().main_window()));
  EXPECT_TRUE(gtk_file_chooser_get_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog)));
  // The caller owns the list but not the filters in it, so g_slist_free releases the nodes alone,
  // and only after the name has been read through them.
  GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(dialog));
  ASSERT_EQ(g_slist_length(filters), 1u);
  EXPECT_STREQ(gtk_file_filter_get_name(GTK_FILE_FILTER(filters->data)), "SubRip captions");
  g_slist_free(filters);
  ASSERT_TRUE(chooser_ready(dialog));
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  EXPECT_EQ(answer(app()), "{\"value\":" + json_string(proposed) + "}");

  start_call(app(), call);
  dialog = wait_for_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG);
  ASSERT_NE(dialog, nullptr);
  // GTK sends this response when the user closes the window itself. It must reach the page as
  // null, not as an error or an empty path. No wait for chooser_ready is needed, since no name is
  // being accepted.
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
  EXPECT_EQ(answer(app()), "{\"value\":null}");
}

TEST_F(Dialogs, OpenHasItsNamedFilterAndClosingGivesNull) {
  start_call(app(), "orvek.dialog.open({filters: [{name: 'Audio or video', extensions: ['mp4', 'wav']}]})");
  GtkWidget* dialog = wait_for_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)), GTK_FILE_CHOOSER_ACTION_OPEN);
  EXPECT_FALSE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(dialog)));
  GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(dialog));
  ASSERT_EQ(g_slist_length(filters), 1u);
  EXPECT_STREQ(gtk_file_filter_get_name(GTK_FILE_FILTER(filters->data)), "Audio or video");
  g_slist_free(filters);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  EXPECT_EQ(answer(app()), "{\"value\":null}");
  // More than one file is not what the page may ask for.
  auto r = run_js(app(), "try { return await orvek.dialog.open({multiple: true}); } catch (e) { return e; }");
  EXPECT_EQ(r.text, "\"the open dialog chooses one file\"");
}

TEST_F(Dialogs, FilterMatchesTheExtensionInAnyCase) {
  GtkFileFilter* filter = platform::make_file_filter({"Audio or video", {"mp4", "m4a"}});
  // A new GtkFileFilter starts with a floating reference. Sinking it makes this case the owner, so
  // the unref at the end releases it.
  g_object_ref_sink(filter);
  // The extension counts only at the end of the name and after a dot: talk.mp4.txt has it in the
  // middle and talkmp4 lacks the dot, so both are refused.
  const struct {
    const char* name;
    bool matches;
  } rows[] = {{"talk.mp4", true}, {"TALK.MP4", true}, {"Talk.Mp4", true}, {"talk.mp4.txt", false},
              {"talkmp4", false}, {"a.M4A", true},    {"a.mp3", false}};
  for (const auto& row : rows) {
    // The contains mask tells GTK which fields are filled in, and a rule that needs another field
    // is passed over. Only a rule working on the display name can therefore match here.
    GtkFileFilterInfo info{};
    info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
    info.display_name = row.name;
    EXPECT_EQ(gtk_file_filter_filter(filter, &info) == TRUE, row.matches) << row.name;
  }
  g_object_unref(filter);
}

TEST_F(Dialogs, QuestionAnswersAndThePageGoesOn) {
  // Closing the question counts as No, so the page gets a plain boolean in all three rows.
  const struct {
    int response;
    const char* value;
  } rows[] = {{GTK_RESPONSE_YES, "true"}, {GTK_RESPONSE_NO, "false"}, {GTK_RESPONSE_DELETE_EVENT, "false"}};
  int tick = 0;
  for (const auto& row : rows) {
    // The doubled backslash leaves the escape for JavaScript to decode. The dialog must then show
    // the letter as the UTF-8 bytes expected below.
    start_call(app(), "orvek.dialog.ask('Stop the transcription? \\u1230', {kind: 'warning'})");
    GtkWidget* dialog = wait_for_toplevel(GTK_TYPE_MESSAGE_DIALOG);
    ASSERT_NE(dialog, nullptr);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Orvek Lumetra");
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(app().main_window()));
    gchar* text = nullptr;
    // g_object_get hands out a copy of a string property, which the caller frees.
    g_object_get(dialog, "text", &text, nullptr);
    EXPECT_STREQ(text, "Stop the transcription? \xE1\x88\xB0");
    g_free(text);
    for (auto [id, label] : {std::pair{GTK_RESPONSE_NO, "No"}, std::pair{GTK_RESPONSE_YES, "Yes"}}) {
      GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), id);
      ASSERT_NE(button, nullptr);
      EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(button)), label);
    }
    // While it is open, events reach the page and the page answers.
    ++tick;
    // The number goes up each round, 1 to 3, so an event the page kept from an earlier round
    // cannot satisfy the check that follows.
    ASSERT_TRUE(app().emit("tick", "{\"question\":" + std::to_string(tick) + "}").ok());
    EXPECT_TRUE(page_has(app(), "window.got.some((p) => p && p.question === " + std::to_string(tick) + ")"));
    // Still undefined here means the event got through while the question was open, not after it
    // had been settled.
    EXPECT_EQ(run_js(app(), "return window.answer === undefined;").text, "true");
    gtk_dialog_response(GTK_DIALOG(dialog), row.response);
    EXPECT_EQ(answer(app()), std::string("{\"value\":") + row.value + "}");
    // The old dialog must be gone before the next round, or wait_for_toplevel could find it again
    // and the response would go to the wrong one.
    EXPECT_TRUE(wait_until([] { return find_toplevel(GTK_TYPE_MESSAGE_DIALOG) == nullptr; }));
  }
}

TEST_F(Dialogs, PageConfirmResolvesWithTheAnswer) {
  for (auto [response, value] : {std::pair{GTK_RESPONSE_YES, "true"}, std::pair{GTK_RESPONSE_NO, "false"}}) {
    // The page's confirm must give a Promise instead of blocking until there is an answer. The
    // script returns that check at once, while the answer arrives later through window.answer.
    auto r = run_js(app(),
                    "window.answer = undefined; const p = confirm('Quit anyway?');"
                    "p.then((v) => { window.answer = {value: v}; }); return p instanceof Promise;");
    ASSERT_EQ(r.text, "true");
    GtkWidget* dialog = wait_for_toplevel(GTK_TYPE_MESSAGE_DIALOG);
    ASSERT_NE(dialog, nullptr);
    gchar* text = nullptr;
    g_object_get(dialog, "text", &text, nullptr);
    EXPECT_STREQ(text, "Quit anyway?");
    g_free(text);
    gtk_dialog_response(GTK_DIALOG(dialog), response);
    EXPECT_EQ(answer(app()), std::string("{\"value\":") + value + "}");
  }
}

// The real save dialog driven by the keyboard: Return takes the proposed name.
TEST_F(Dialogs, SaveDialogByKeyboard) {
  testing::TempDir dir;
  const std::string proposed = (dir / "keyboard \xE1\x88\xB0.vtt").string();
  start_call(app(), "orvek.dialog.save({defaultPath: " + js_string(proposed) + "})");
  GtkWidget* dialog = wait_for_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG);
  ASSERT_NE(dialog, nullptr);
  // The X window id is read only once the dialog is mapped, as X refuses the input focus to a
  // window that is not viewable.
  ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(dialog); }));
  const auto xid = gdk_x11_window_get_xid(gtk_widget_get_window(dialog));
  EXPECT_EQ(run_tool("xdotool windowfocus --sync " + std::to_string(xid)), 0);
  // xdotool sees the focus change on the X side; GTK learns of it from an event it still has to
  // handle. The key waits until both agree.
  ASSERT_TRUE(wait_until([&] { return gtk_window_has_toplevel_focus(GTK_WINDOW(dialog)); }));
  EXPECT_EQ(run_tool("xdotool key Return"), 0);
  EXPECT_EQ(answer(app()), "{\"value\":" + json_string(proposed) + "}");
}

}  // namespace
}  // namespace orvek::window_test
