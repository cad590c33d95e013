/*
 * Serves a notification daemon's interface from a thread with its own main context, so a test can
 * block while its calls are answered. The constructor starts the thread and waits until the name
 * is owned or setup has failed; the destructor quits the loop and joins. Results pass between the
 * threads under `mutex_`, with `changed_` waking the waiters. Calls held in silent mode get an
 * error once the loop has ended.
 */
#include "tests/fakes/dbus/fake_notifications.h"

#include <gio/gio.h>

#include "tests/fakes/dbus/bus_object.h"

namespace orvek::testing {

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kXml =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='GetCapabilities'><arg type='as' name='caps' direction='out'/></method>"
    "<method name='Notify'><arg type='s' name='app_name' direction='in'/>"
    "<arg type='u' name='replaces_id' direction='in'/><arg type='s' name='app_icon' direction='in'/>"
    "<arg type='s' name='summary' direction='in'/><arg type='s' name='body' direction='in'/>"
    "<arg type='as' name='actions' direction='in'/><arg type='a{sv}' name='hints' direction='in'/>"
    "<arg type='i' name='expire_timeout' direction='in'/><arg type='u' name='id' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' name='id' direction='in'/></method>"
    "<method name='GetServerInformation'><arg type='s' name='name' direction='out'/>"
    "<arg type='s' name='vendor' direction='out'/><arg type='s' name='version' direction='out'/>"
    "<arg type='s' name='spec_version' direction='out'/></method>"
    "<signal name='NotificationClosed'><arg type='u' name='id'/><arg type='u' name='reason'/></signal>"
    "<signal name='ActionInvoked'><arg type='u' name='id'/><arg type='s' name='action_key'/></signal>"
    "</interface></node>";

}  // namespace

FakeNotifications::FakeNotifications(std::vector<std::string> capabilities, Mode mode)
    : capabilities_(std::move(capabilities)), mode_(mode) {
  thread_ = std::thread([this] { run(); });
  std::unique_lock lock(mutex_);
  // Waits for an outcome, not for success: after a failed setup the object exists with `ready()`
  // false and the reason in `error()`.
  changed_.wait(lock, [&] { return started_; });
}

FakeNotifications::~FakeNotifications() {
  GMainLoop* loop = nullptr;
  {
    std::unique_lock lock(mutex_);
    loop = loop_;
  }
  // The pointer is null when setup failed and no loop was made; the thread then ends by itself.
  // Otherwise `started_` was set by a callback inside the running loop, so this quit cannot come
  // before the loop has begun.
  if (loop != nullptr) g_main_loop_quit(loop);
  thread_.join();
}

bool FakeNotifications::ready() const {
  std::lock_guard lock(mutex_);
  return owned_;
}

std::string FakeNotifications::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

std::vector<FakeNotifications::Notify> FakeNotifications::notify_calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t FakeNotifications::capability_calls() const {
  std::lock_guard lock(mutex_);
  return capability_calls_;
}

bool FakeNotifications::wait_for_notify(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // `count` is the total since construction, not the number of new calls: with two calls recorded,
  // waiting for 2 returns at once and waiting for 3 needs one more. False means the limit passed
  // first.
  return changed_.wait_for(lock, limit, [&] { return calls_.size() >= count; });
}

// Runs on the fake's own thread. Only the fields that the test thread reads are locked; `held_`,
// `mode_` and `capabilities_` are used without the lock.
void FakeNotifications::on_call(const char* method, void* data, GDBusMethodInvocation* invocation,
                                FakeNotifications* self) {
  auto* params = static_cast<GVariant*>(data);
  if (g_strcmp0(method, "GetCapabilities") == 0) {
    GVariantBuilder caps;
    g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
    for (const std::string& c : self->capabilities_) g_variant_builder_add(&caps, "s", c.c_str());
    {
      std::lock_guard lock(self->mutex_);
      ++self->capability_calls_;
    }
    // g_variant_new takes over the builder's contents, so `caps` needs no clearing.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
    return;
  }
  if (g_strcmp0(method, "GetServerInformation") == 0) {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "orvek", "1", "1.2"));
    return;
  }
  // Of the declared methods only CloseNotification gets here. It is answered with an empty reply,
  // and no NotificationClosed signal follows.
  if (g_strcmp0(method, "Notify") != 0) {
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  Notify call;
  const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
  guint32 replaces = 0;
  gint32 expire = 0;
  GVariantIter* actions = nullptr;
  GVariantIter* hints = nullptr;
  // Strings marked `&` point into `params` and are copied below. The replaced id, icon, actions
  // and timeout are unpacked to match the signature but not recorded.
  g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &expire);
  call.app_name = app;
  call.summary = summary;
  call.body = body;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // The loop form frees `value` before each next turn, so the text must be copied within the body.
  // Hints of another type, such as a byte or a boolean, are left out.
  while (g_variant_iter_loop(hints, "{&sv}", &key, &value)) {
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) call.string_hints[key] = g_variant_get_string(value, nullptr);
  }
  g_variant_iter_free(actions);
  g_variant_iter_free(hints);
  {
    // Recorded before the reply is sent, so a caller that has its answer can count on finding the
    // call in `notify_calls()`.
    std::lock_guard lock(self->mutex_);
    self->calls_.push_back(std::move(call));
    self->changed_.notify_all();
  }
  if (self->mode_ == Mode::Silent) {
    // One reference is used up by the later error reply, the other is dropped after it in `run`.
    self->held_.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)));
    return;
  }
  // Each answered notification gets the same id, 1.
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
}

void FakeNotifications::run() {
  // Hands the outcome to the waiting constructor. An outcome already reported is not overwritten.
  auto finish = [&](std::string error, bool owned) {
    std::lock_guard lock(mutex_);
    if (started_) return;
    started_ = true;
    owned_ = owned;
    error_ = std::move(error);
    changed_.notify_all();
  };
  context_ = g_main_context_new();
  // Must come before the connection is opened: GLib delivers method calls and name callbacks to
  // the context that is the thread's default when they are registered.
  g_main_context_push_thread_default(context_);
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
         GDBusMethodInvocation* invocation, gpointer self) {
        on_call(method, params, invocation, static_cast<FakeNotifications*>(self));
      },
      nullptr, nullptr, {}};
  BusObject object = open_bus_object(kPath, kXml, &vtable, this);
  GDBusConnection* bus = object.bus;
  const unsigned registration = object.registration;
  unsigned owner = 0;
  if (registration == 0) {
    finish(object.error, false);
  } else {
    {
      // Made before the name is requested, so the destructor finds the loop once the constructor
      // has returned. The lock is for that read from the other thread.
      std::lock_guard lock(mutex_);
      loop_ = g_main_loop_new(context_, FALSE);
    }
    owner = g_bus_own_name_on_connection(
        bus, kName, G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) {
          auto* me = static_cast<FakeNotifications*>(self);
          std::lock_guard lock(me->mutex_);
          me->started_ = me->owned_ = true;
          me->changed_.notify_all();
        },
        [](GDBusConnection*, const gchar*, gpointer self) {
          // Also called when the name cannot be obtained at all. Setting `started_` then keeps the
          // constructor from waiting forever.
          auto* me = static_cast<FakeNotifications*>(self);
          std::lock_guard lock(me->mutex_);
          me->owned_ = false;
          me->error_ = "the name was lost";
          me->started_ = true;
          me->changed_.notify_all();
        },
        this, nullptr);
    g_main_loop_run(loop_);
  }
  // No more calls are dispatched once the loop has ended, so the list is stable. The replies need
  // the connection and therefore go out before it is closed.
  for (GDBusMethodInvocation* invocation : held_) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "gone");
    g_object_unref(invocation);
  }
  held_.clear();
  if (owner != 0) g_bus_unown_name(owner);
  close_bus_object(object);
  // Let pending idle callbacks of the connection run down.
  while (g_main_context_iteration(context_, FALSE)) {
  }
  if (loop_ != nullptr) g_main_loop_unref(loop_);
  g_main_context_pop_thread_default(context_);
  g_main_context_unref(context_);
}

}  // namespace orvek::testing
