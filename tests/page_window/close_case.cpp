// A close right after typing, under the real window, with keys typed through
// the X server as a user types them: the page's close handlers run after
// every key the window got before the close, whatever the keys were (dead
// keys, one key twice in the same millisecond, a held key's repeats, keys the
// page leaves unhandled while it is busy, a dead key or Compose sequence
// still pending), and the page's answer counts from the first try. A hung
// input method still leaves the page asked; a session end (a signal) closes
// the same way without a question. No GTK critical is written on the way.

#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/job_results.h"
#include "base/fs.h"
#include "tests/page_window/page_window_support.h"

namespace orvek::page_window {
namespace {

// Presses and releases the view got from GTK, by key.
class ViewKeys {
 public:
  explicit ViewKeys(platform::WebApp& app) : view_(GTK_WIDGET(window_test::view_of(app))) {
    press_ = g_signal_connect(view_, "key-press-event", G_CALLBACK(on_key), this);
    release_ = g_signal_connect(view_, "key-release-event", G_CALLBACK(on_key), this);
  }
  ~ViewKeys() {
    g_signal_handler_disconnect(view_, press_);
    g_signal_handler_disconnect(view_, release_);
  }
  ViewKeys(const ViewKeys&) = delete;
  ViewKeys& operator=(const ViewKeys&) = delete;

  int releases(guint keyval) const { return count(GDK_KEY_RELEASE, keyval); }
  int presses(guint keyval) const { return count(GDK_KEY_PRESS, keyval); }

 private:
  struct Key {
    GdkEventType type;
    guint keyval;
  };
  static gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer self) {
    auto* keys = static_cast<ViewKeys*>(self);
    keys->keys_.push_back({event->type, event->keyval});
    return FALSE;
  }
  int count(GdkEventType type, guint keyval) const {
    int n = 0;
    for (const Key& k : keys_) n += k.type == type && k.keyval == keyval ? 1 : 0;
    return n;
  }
  GtkWidget* view_;
  gulong press_ = 0;
  gulong release_ = 0;
  std::vector<Key> keys_;
};

// The keyboard map the cases type on, back to the plain one at the end.
class KeyboardMap {
 public:
  explicit KeyboardMap(const std::string& setxkbmap) {
    EXPECT_EQ(window_test::run_tool("setxkbmap " + setxkbmap), 0) << setxkbmap;
  }
  ~KeyboardMap() { EXPECT_EQ(window_test::run_tool("setxkbmap -layout us -option ''"), 0); }
  KeyboardMap(const KeyboardMap&) = delete;
  KeyboardMap& operator=(const KeyboardMap&) = delete;
};

// GLib criticals (GTK's assertions among them) written while it lives.
class Criticals {
 public:
  Criticals() { previous_ = g_log_set_default_handler(on_log, this); }
  ~Criticals() { g_log_set_default_handler(previous_, previous_data_); }
  Criticals(const Criticals&) = delete;
  Criticals& operator=(const Criticals&) = delete;
  const std::vector<std::string>& texts() const { return texts_; }

 private:
  static void on_log(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer p) {
    auto* self = static_cast<Criticals*>(p);
    if ((level & G_LOG_LEVEL_CRITICAL) != 0) {
      self->texts_.push_back(std::string(domain != nullptr ? domain : "") + ": " + (message ? message : ""));
    }
    self->previous_(domain, level, message, self->previous_data_);
  }
  GLogFunc previous_ = nullptr;
  gpointer previous_data_ = nullptr;
  std::vector<std::string> texts_;
};

class CloseCase : public OneCaptionCase {
 protected:
  // The caption's text as the job's results file holds it.
  std::string saved_text() { return saved_text(dir_.path()); }
  std::string saved_text(const std::filesystem::path& dir) {
    auto saved = read_file(dir / "results" / "job_5a1e.json");
    if (!saved.ok()) return "(" + saved.error() + ")";
    auto done = deserialize_done(*saved);
    if (!done.ok()) return "(not a result) " + *saved;
    if (done->cues.empty() || done->cues[0].lines.empty()) return "(no lines) " + *saved;
    return done->cues[0].lines[0];
  }

  // Types `keys` (xdotool arguments) and waits until the view has got the
  // release of `last`.
  void type(const std::string& keys, guint last) {
    ViewKeys seen(app());
    ASSERT_EQ(window_test::run_tool("xdotool " + keys), 0) << keys;
    ASSERT_TRUE(wait_until([&] { return seen.releases(last) > 0; })) << keys;
  }

  // Types as `type` does, then closes at once and runs the loop to its end.
  void type_then_close(const std::string& keys, guint last) {
    ASSERT_NO_FATAL_FAILURE(type(keys, last));
    close_on_the_pages_answer();
    // The window's own marker never reaches them.
    EXPECT_EQ(keys_seen().find("Hyper"), std::string::npos) << keys_seen();
  }

  // Closes at once and runs the loop to its end, which must come from the
  // page's answer: on a slow page a round may end before it and the
  // handlers run again, but the close never goes without it.
  void close_on_the_pages_answer() {
    ::testing::internal::CaptureStderr();
    int exits = 0;
    const int code = close_and_run(app(), exits);
    const std::string written = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(written.find("did not confirm"), std::string::npos) << written;
    EXPECT_GE(closes(), 1);
  }

  // A fresh state in `dir` and the page loaded again under it.
  void start_over(const std::filesystem::path& dir) {
    page_window().dispatcher->manage(make_state(dir));
    reload_page();
    set_up_page();
  }

  // Sends `number` to this process from the main loop and runs the app
  // until it ends, as a desktop session's end would: it must end through
  // its exit callback, asking nothing.
  void signal_and_run(int number) {
    ::testing::internal::CaptureStderr();
    g_timeout_add(
        0,
        [](gpointer n) -> gboolean {
          ::kill(::getpid(), GPOINTER_TO_INT(n));
          return G_SOURCE_REMOVE;
        },
        GINT_TO_POINTER(number));
    // A hang guard, not a time goal.
    const guint guard = g_timeout_add_seconds(
        60,
        [](gpointer a) -> gboolean {
          static_cast<platform::WebApp*>(a)->request_exit(99);
          return G_SOURCE_REMOVE;
        },
        &app());
    int exits = 0;
    const int code = app().run([&] { ++exits; });
    g_source_remove(guard);
    const std::string written = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(written.find("did not confirm"), std::string::npos) << written;
    EXPECT_GE(closes(), 1) << "the page was not asked";
    GtkWidget* question = window_test::find_toplevel(GTK_TYPE_MESSAGE_DIALOG);
    EXPECT_EQ(question, nullptr) << "a question was left up";
    if (question != nullptr) gtk_dialog_response(GTK_DIALOG(question), GTK_RESPONSE_NO);
  }

  // How often the page's before-close handlers have run.
  int closes() { return std::atoi(run_js(app(), "return window.closes;").text.c_str()); }

  void SetUp() override {
    OneCaptionCase::SetUp();
    set_up_page();
  }

  // The page's close handler that counts, and the record of its keys.
  void set_up_page() {
    ASSERT_TRUE(run_js(app(), "window.closes = 0; orvek.onBeforeClose(() => { window.closes++; });"
                              "window.keys = new Set(); document.addEventListener('keydown', (e) =>"
                              " window.keys.add(e.key), true); return 0;")
                    .ok);
  }

  // Key values the page's scripts have seen since the set-up.
  std::string keys_seen() { return run_js(app(), "return Array.from(window.keys).sort().join(' ');").text; }

  void TearDown() override {
    for (const std::string& text : criticals_.texts()) ADD_FAILURE() << text;
    OneCaptionCase::TearDown();
  }

  Criticals criticals_;
};

// Three letters made with dead keys, then three typed while the page is
// busy, then the close: the page sees more key events than X sent.
TEST_F(CloseCase, DeadKeysThenACloseAtOnceKeepEveryLetter) {
  ASSERT_EQ(window_test::run_tool("setxkbmap -layout us -variant intl"), 0);
  // The later cases type on the plain layout, also after a failure here.
  struct PlainLayout {
    ~PlainLayout() { EXPECT_EQ(std::system("setxkbmap -layout us"), 0); }
  } plain;
  open_editor();
  ASSERT_EQ(window_test::run_tool("xdotool key dead_acute e dead_grave a dead_diaeresis u"), 0);
  EXPECT_TRUE(page_has(app(), "document.querySelector('#cue-0 textarea').value === '\xC3\xA9\xC3\xA0\xC3\xBC'"));
  busy_on_next_key(1200);
  type_then_close("type --delay 0 xyz", GDK_KEY_z);
  EXPECT_EQ(saved_text(), "\xC3\xA9\xC3\xA0\xC3\xBCxyz");
}

// One key twice in a row in one burst: both presses can carry the same
// time stamp (they do in some of the tries).
TEST_F(CloseCase, ABurstWithAKeyTwiceInARowThenACloseAtOnceKeepsEveryKey) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("try " + std::to_string(round));
    orvek::testing::TempDir dir;
    start_over(dir.path());
    open_editor();
    busy_on_next_key(1200);
    type_then_close("key --delay 0 q u i k k space 8 1", GDK_KEY_1);
    EXPECT_EQ(saved_text(dir.path()), "quikk 81");
  }
}

// A key held down into the editor: its repeats, then the close.
TEST_F(CloseCase, AHeldKeysRepeatsThenACloseAtOnceAreAllKept) {
  open_editor();
  ViewKeys seen(app());
  busy_on_next_key(1200);
  ASSERT_EQ(window_test::run_tool("xdotool keydown a"), 0);
  EXPECT_TRUE(wait_until([&] { return seen.presses(GDK_KEY_a) >= 30; }));
  type_then_close("keyup a", GDK_KEY_a);
  EXPECT_EQ(saved_text(), std::string(static_cast<std::size_t>(seen.presses(GDK_KEY_a)), 'a'));
}

// Keys the page leaves unhandled come back to GTK from WebKit; 40 of them
// while the page is busy, then two closes: the first is answered by the page
// at once, and in the second the editor that cannot be saved keeps the
// window open while the page asks.
TEST_F(CloseCase, UnhandledKeysOnABusyPageThenTheCloseIsAnsweredAtOnceAndKeepOpenHolds) {
  open_editor();
  ASSERT_TRUE(run_js(app(), "window.taps = 0; window.addEventListener('keyup', (e) => { if (e.key === 'F9') window.taps++; });"
                            "return 0;")
                  .ok);
  busy_on_next_key(3000);
  ASSERT_EQ(window_test::run_tool("xdotool key --delay 3 --repeat 40 F9"), 0);
  ASSERT_TRUE(page_has(app(), "window.taps === 40"));

  close_on_the_pages_answer();
  const int closed = closes();

  // The caption emptied: it cannot be saved, and the page asks.
  ASSERT_EQ(window_test::run_tool("xdotool key ctrl+a BackSpace"), 0);
  ASSERT_TRUE(page_has(app(), "document.querySelector('#cue-0 textarea').value === ''"));
  struct Asked {
    const FlushRecorder* flushes;
    std::size_t before;
    platform::WebApp* app;
    std::string text;
    bool window_there = false;
  } asked{page_window().flushes.get(), page_window().flushes->ends().size(), &app(), "", false};
  const guint answer = g_timeout_add(
      20,
      [](gpointer p) -> gboolean {
        auto* a = static_cast<Asked*>(p);
        GtkWidget* dialog = window_test::find_toplevel(GTK_TYPE_MESSAGE_DIALOG);
        // Once the close has ended on the page's answer, with the question up.
        const auto& ends = a->flushes->ends();
        if (dialog == nullptr || ends.size() == a->before || ends.back() != PageFlush::KeepOpen) {
          return G_SOURCE_CONTINUE;
        }
        gchar* text = nullptr;
        g_object_get(dialog, "text", &text, nullptr);
        a->text = text != nullptr ? text : "";
        g_free(text);
        a->window_there = a->app->main_window() != nullptr;
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
        a->app->request_exit(7);
        return G_SOURCE_REMOVE;
      },
      &asked);
  int exits = 0;
  const int code = close_and_run(app(), exits);
  if (asked.text.empty()) g_source_remove(answer);
  EXPECT_EQ(code, 7) << "the window closed under the page's question";
  EXPECT_TRUE(asked.window_there);
  EXPECT_EQ(asked.text,
            "The caption you are editing cannot be saved: Type the caption text, or use Delete caption. "
            "Quit anyway? What you typed there is lost.");
  EXPECT_GT(closes(), closed);
  if (GtkWidget* left = window_test::find_toplevel(GTK_TYPE_MESSAGE_DIALOG)) {
    gtk_dialog_response(GTK_DIALOG(left), GTK_RESPONSE_NO);
  }
}

// A dead key or a Compose sequence still pending when the close comes: the
// close's own key ends neither, so nothing it would commit is saved, and the
// page is asked on the first try.
TEST_F(CloseCase, APendingDeadKeyOrComposeSequenceIsLeftAsThePageHeldIt) {
  const struct {
    const char* map;   // setxkbmap arguments
    const char* keys;  // xdotool arguments
    guint last;
    const char* held;
  } rows[] = {
      {"-layout us -variant intl", "type --delay 12 cafe && xdotool key dead_acute", GDK_KEY_dead_acute, "cafe"},
      {"-layout us -option compose:menu", "type --delay 12 stra && xdotool key Multi_key s", GDK_KEY_s, "stra"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.map);
    KeyboardMap map(row.map);
    orvek::testing::TempDir dir;
    start_over(dir.path());
    open_editor();
    ASSERT_NO_FATAL_FAILURE(type(row.keys, row.last));
    ASSERT_TRUE(page_has(app(), std::string("document.querySelector('#cue-0 textarea').value === '") + row.held + "'"))
        << run_js(app(), "return document.querySelector('#cue-0 textarea').value;").text;
    close_on_the_pages_answer();
    EXPECT_EQ(saved_text(dir.path()), row.held);
    // How many rounds it took is not asked: a loaded machine may need a
    // second one, as for a busy page.
    // The sequence still waits in the input method: ended here, so that
    // the later cases' keys do not complete it.
    ASSERT_NO_FATAL_FAILURE(type("key space", GDK_KEY_space));
  }
}

// A session end, `kill` or Ctrl+C: the same close without a question. What
// passes the editor's checks is saved; an editor that does not keeps its
// caption's stored text; the loop ends through its exit callback.
TEST_F(CloseCase, ASessionEndSavesWhatPassesTheChecksAndEndsWithoutAQuestion) {
  const struct {
    int number;
    const char* keys;  // xdotool arguments
    guint last;
    const char* saved;
  } rows[] = {
      {SIGTERM, "key --delay 0 q u i k k space 8 1", GDK_KEY_1, "quikk 81"},
      {SIGINT, "key ctrl+a BackSpace", GDK_KEY_BackSpace, "Hello there, this is a test."},
      {SIGHUP, "type --delay 12 sure", GDK_KEY_e, "sure"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.number);
    orvek::testing::TempDir dir;
    start_over(dir.path());
    open_editor();
    ASSERT_NO_FATAL_FAILURE(type(row.keys, row.last));
    signal_and_run(row.number);
    EXPECT_EQ(saved_text(dir.path()), row.saved);
  }
}

// Typing through an input method, as the users type Ethiopic: IBus with the
// m17n table am-sera ("selam" gives the three syllables of "ሰላም"). The
// input method answers each key later, from its own process; the word it
// was given is whole in the saved caption, with or without Ctrl+Enter, and
// a typed word is never taken for an empty caption. Runs under
// tests/with-ibus (ctest page_window_ibus).
class InputMethodCase : public CloseCase {
 protected:
  void SetUp() override {
    if (std::getenv("IBUS_ADDRESS") == nullptr) GTEST_SKIP() << "runs under tests/with-ibus";
    CloseCase::SetUp();
  }
};

TEST_F(InputMethodCase, AWordTypedThroughTheInputMethodThenACloseAtOnceIsKeptWhole) {
  const struct {
    const char* after;  // xdotool keys after the word
    guint last;
  } rows[] = {{"space", GDK_KEY_space}, {"ctrl+Return", GDK_KEY_Return}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.after);
    orvek::testing::TempDir dir;
    start_over(dir.path());
    open_editor();
    type_then_close(std::string("type --delay 12 selam && xdotool key ") + row.after, row.last);
    EXPECT_EQ(saved_text(dir.path()), "\xE1\x88\xB0\xE1\x88\x8B\xE1\x88\x9D");
  }
}

// The input method hangs (its daemon stopped) after the word has reached
// the page: the close's marker never comes back from it, and the page is
// still asked and saves what it holds. Last of the input method's cases:
// the daemon answers late ones once it runs again.
TEST_F(InputMethodCase, AHungInputMethodStillLeavesThePageAskedWithWhatItHolds) {
  const char* daemon = std::getenv("ORVEK_IBUS_DAEMON_PID");
  ASSERT_NE(daemon, nullptr) << "tests/with-ibus names its daemon";
  open_editor();
  ASSERT_EQ(window_test::run_tool("xdotool type --delay 12 selam && xdotool key space"), 0);
  ASSERT_TRUE(page_has(app(), "document.querySelector('#cue-0 textarea').value === '\xE1\x88\xB0\xE1\x88\x8B\xE1\x88\x9D '"));
  const pid_t pid = static_cast<pid_t>(std::atol(daemon));
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{pid};
  close_on_the_pages_answer();
  EXPECT_EQ(saved_text(), "\xE1\x88\xB0\xE1\x88\x8B\xE1\x88\x9D");
}

}  // namespace
}  // namespace orvek::page_window
