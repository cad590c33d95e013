// The desktop notifier and the launcher-entry progress on the case's own
// session bus: a fake notification server, and a subscriber to the signal.

#include <gio/gio.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/notifications.h"
#include "platform/taskbar.h"
#include "tests/fakes/dbus/fake_notifications.h"
#include "tests/support/raw_http.h"

namespace orvek {
namespace {

using testing::FakeNotifications;
using platform::Notifier;
using testing::eventually;

// Shows notifications through the process-wide Notifier and reads them back from a fake server on
// the session bus, then does the same for taskbar progress with a subscriber to the launcher
// signal. Notifier::show returns before the server answers, so each case waits for the expected
// number of calls before it looks at them. The counters belong to the one Notifier instance, and
// the exact values expected of handled() hold only when a case starts in a process of its own.
// LauncherSignals receives its signals on the test's own thread, and only while wait_for runs its
// main context.
TEST(Notifier, TitleAndBodyArriveWithTheDesktopEntry) {
  FakeNotifications server({"body", "actions"});
  ASSERT_TRUE(server.ready()) << server.error();
  const std::string body = "\u1230\u120B\u121D \u12D3\u1208\u121D.mp4 \u00B7 1:00 of audio";  // Ethiopic
  Notifier::instance().show("Captions ready", body);
  ASSERT_TRUE(server.wait_for_notify(1));
  const auto calls = server.notify_calls();
  EXPECT_EQ(calls[0].summary, "Captions ready");
  EXPECT_EQ(calls[0].body, body);
  EXPECT_EQ(calls[0].string_hints.at("desktop-entry"), "ai.orvek.captions");
}

TEST(Notifier, BodyIsEscapedWhenTheServerReadsMarkup) {
  // The body-markup capability makes the difference: the bodies below must arrive with their five
  // special characters as entities, while the summary stays as given.
  FakeNotifications server({"body", "body-markup"});
  ASSERT_TRUE(server.ready()) << server.error();
  Notifier::instance().show("Tom & Jerry <1>.mp4", "Tom & Jerry <1>.mp4: back in your editor, 3 captions");
  Notifier::instance().show("Captions stopped", "\"a\" & 'b'");
  ASSERT_TRUE(server.wait_for_notify(2));
  const auto calls = server.notify_calls();
  EXPECT_EQ(calls[0].summary, "Tom & Jerry <1>.mp4");  // titles are plain text
  EXPECT_EQ(calls[0].body, "Tom &amp; Jerry &lt;1&gt;.mp4: back in your editor, 3 captions");
  EXPECT_EQ(calls[1].body, "&quot;a&quot; &amp; &apos;b&apos;");
  EXPECT_EQ(server.capability_calls(), 1u);  // read once
}

TEST(Notifier, ServerThatNeverAnswersHoldsOnlyTheThread) {
  FakeNotifications server({"body"}, FakeNotifications::Mode::Silent);
  ASSERT_TRUE(server.ready()) << server.error();
  Notifier& n = Notifier::instance();
  n.show("first", "held by the server");
  // The call reached the server and is unanswered, yet show returned.
  ASSERT_TRUE(server.wait_for_notify(1));
  EXPECT_EQ(n.handled(), 0u);
  // These are five calls, 2 to 6, behind the unanswered first one. Calls 2 to 5 fill the four
  // waiting places, and call 6 pushes out "next 2".
  for (int i = 2; i <= 6; ++i) n.show("next " + std::to_string(i), "queued");
  // Four wait; the fifth pushed the oldest waiting one out.
  EXPECT_EQ(n.handled(), 1u);
  EXPECT_EQ(server.notify_calls().size(), 1u);
}

TEST(Notifier, NoServerIsNoError) {
  Notifier::instance().show("Captions ready", "nobody listens");
  EXPECT_TRUE(eventually([] { return Notifier::instance().handled() == 1; }));
}

// Update signals of the launcher entry, seen on a connection of the test's.
class LauncherSignals {
 public:
  struct Seen {
    std::string uri;
    std::optional<double> progress;
    std::optional<bool> visible;
  };

  LauncherSignals() {
    context_ = g_main_context_new();
    // GDBus delivers signal callbacks to the context that is the thread default at the time of
    // subscribing, so the push has to come before the subscription. The callbacks then run on this
    // thread, and seen needs no lock.
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address != nullptr) {
      // A connection of its own, not the shared one of g_bus_get_sync, so the destructor can close
      // it without touching another user of the bus.
      bus_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_free(address);
    }
    // Either call above may have set the error; g_clear_error accepts a null one too. A failure
    // shows only as a null bus_, which ok() reports.
    g_clear_error(&error);
    if (bus_ == nullptr) return;
    subscription_ = g_dbus_connection_signal_subscribe(
        bus_, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
           gpointer self) { static_cast<LauncherSignals*>(self)->record(params); },
        this, nullptr);
    // A round trip after the match rule: the bus has it before any signal.
    GVariant* id = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (id != nullptr) g_variant_unref(id);
  }
  ~LauncherSignals() {
    // The subscription ends before the object goes, because its callback holds a bare pointer to
    // this. The context is drained next, so that nothing is left queued when it is popped and
    // released.
    if (bus_ != nullptr) {
      g_dbus_connection_signal_unsubscribe(bus_, subscription_);
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  bool ok() const { return bus_ != nullptr; }

  // Runs the connection's callbacks until `count` signals were seen.
  bool wait_for(std::size_t count) {
    // The inner loop dispatches what is pending without blocking; eventually repeats the attempt
    // until the count is reached or it gives up.
    return eventually([&] {
      while (g_main_context_iteration(context_, FALSE)) {
      }
      return seen.size() >= count;
    });
  }

  std::vector<Seen> seen;

 private:
  void record(GVariant* params) {
    Seen s;
    const gchar* uri = nullptr;
    GVariantIter* props = nullptr;
    // With & in the format, uri points into params and must not be freed, so it is copied into
    // Seen. The iterator is owned here and freed below.
    g_variant_get(params, "(&sa{sv})", &uri, &props);
    s.uri = uri;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    // g_variant_iter_loop releases the previous value on each turn, so the body does not unref it.
    // Leaving the loop early would leak the current one.
    while (g_variant_iter_loop(props, "{&sv}", &key, &value)) {
      // A property of another type leaves the optional empty, so the comparison in the test fails
      // instead of reading a wrong value.
      if (g_strcmp0(key, "progress") == 0 && g_variant_is_of_type(value, G_VARIANT_TYPE_DOUBLE)) {
        s.progress = g_variant_get_double(value);
      }
      if (g_strcmp0(key, "progress-visible") == 0 && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
        s.visible = g_variant_get_boolean(value) != FALSE;
      }
    }
    g_variant_iter_free(props);
    seen.push_back(std::move(s));
  }

  GMainContext* context_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  unsigned subscription_ = 0;
};

TEST(Taskbar, LauncherEntryShowsAndRemovesTheProgress) {
  LauncherSignals signals;
  ASSERT_TRUE(signals.ok());
  platform::set_taskbar_progress(38);
  // Waiting here before the progress is removed makes seen[0] the shown state, 38 as 0.38, and
  // leaves seen[1] for the removal.
  ASSERT_TRUE(signals.wait_for(1));
  platform::set_taskbar_progress(std::nullopt);
  ASSERT_TRUE(signals.wait_for(2));
  EXPECT_EQ(signals.seen[0].uri, "application://ai.orvek.captions.desktop");
  EXPECT_EQ(signals.seen[0].progress, std::optional<double>(0.38));
  EXPECT_EQ(signals.seen[0].visible, std::optional<bool>(true));
  EXPECT_EQ(signals.seen[1].visible, std::optional<bool>(false));
}

}  // namespace
}  // namespace orvek
