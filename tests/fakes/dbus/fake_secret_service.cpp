/*
 * Imitates the part of the desktop secret store needed to look up and read items, on a thread with
 * its own main context. A client opens a plain session, searches by the `entry` attribute and gets
 * one item path, then asks for the secret at that path. Nothing is stored: the path is built from
 * the entry, and the secret from the end of the path. The names `gone` and `empty` select the
 * failure cases. The constructor waits for the thread's outcome, and `mutex_` guards what the test
 * reads.
 */
#include "tests/fakes/dbus/fake_secret_service.h"

#include <gio/gio.h>

#include <string_view>

#include "tests/fakes/dbus/bus_object.h"

namespace orvek::testing {

namespace {

constexpr const char* kPath = "/org/freedesktop/secrets";
constexpr const char* kSession = "/org/freedesktop/secrets/session/1";
// SearchItems puts this in front of a name and GetSecrets cuts the same length off again, so both
// must use this constant.
constexpr std::string_view kItemPrefix = "/org/freedesktop/secrets/collection/test/";
constexpr const char* kXml =
    "<node><interface name='org.freedesktop.Secret.Service'>"
    "<method name='OpenSession'><arg type='s' name='algorithm' direction='in'/>"
    "<arg type='v' name='input' direction='in'/><arg type='v' name='output' direction='out'/>"
    "<arg type='o' name='result' direction='out'/></method>"
    "<method name='SearchItems'><arg type='a{ss}' name='attributes' direction='in'/>"
    "<arg type='ao' name='unlocked' direction='out'/><arg type='ao' name='locked' direction='out'/></method>"
    "<method name='GetSecrets'><arg type='ao' name='items' direction='in'/>"
    "<arg type='o' name='session' direction='in'/><arg type='a{o(oayays)}' name='secrets' direction='out'/></method>"
    "<property name='Collections' type='ao' access='read'/>"
    "</interface></node>";

// An item's path element: letters and digits only, as object paths allow.
std::string element(std::string_view entry) {
  // `api.main` becomes `api_main`. The mapping is not reversible: `api-main` gives the same path.
  // An empty entry becomes `_`, because an object path cannot end in an empty element.
  std::string out;
  for (char c : entry) out.push_back(g_ascii_isalnum(c) ? c : '_');
  return out.empty() ? std::string("_") : out;
}

// Copies the text into a byte array. The result is a floating reference, which the `@ay` in the
// caller's format takes over.
GVariant* bytes(std::string_view text) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, text.data(), text.size(), 1);
}

}  // namespace

FakeSecretService::FakeSecretService() {
  thread_ = std::thread([this] { run(); });
  std::unique_lock lock(mutex_);
  // Returns after success and after failure alike; `ready()` tells which it was.
  changed_.wait(lock, [&] { return started_; });
}

FakeSecretService::~FakeSecretService() {
  GMainLoop* loop = nullptr;
  {
    std::lock_guard lock(mutex_);
    loop = loop_;
  }
  // The loop is null only when registration failed, and then the thread is already on its way out.
  if (loop != nullptr) g_main_loop_quit(loop);
  thread_.join();
}

bool FakeSecretService::ready() const {
  std::lock_guard lock(mutex_);
  return owned_;
}

std::string FakeSecretService::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

// Lists the paths asked for, in order and with repeats, including those that were answered with an
// error or left out of the reply.
std::vector<std::string> FakeSecretService::fetched() const {
  std::lock_guard lock(mutex_);
  return fetched_;
}

// Called on the fake's thread. Each branch sends just one reply and returns, and a name that
// matches none ends in the error at the bottom.
void FakeSecretService::on_call(const char* method, void* data, GDBusMethodInvocation* invocation,
                                FakeSecretService* self) {
  auto* params = static_cast<GVariant*>(data);
  if (g_strcmp0(method, "OpenSession") == 0) {
    const gchar* algorithm = nullptr;
    GVariant* input = nullptr;
    g_variant_get(params, "(&sv)", &algorithm, &input);
    // Unpacking `v` gives a new reference, which has to be released although the input is not
    // used.
    g_variant_unref(input);
    // Only the unencrypted algorithm is offered, since GetSecrets sends the values as they are.
    if (g_strcmp0(algorithm, "plain") != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported",
                                                 "plain sessions only");
      return;
    }
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(vo)", g_variant_new_string(""), kSession));
    return;
  }
  if (g_strcmp0(method, "SearchItems") == 0) {
    GVariantIter* attrs = nullptr;
    g_variant_get(params, "(a{ss})", &attrs);
    std::string entry;
    const gchar* key = nullptr;
    const gchar* value = nullptr;
    while (g_variant_iter_loop(attrs, "{&s&s}", &key, &value)) {
      // Other attributes are ignored. With no `entry` among them the string stays empty and the
      // item is named `_`.
      if (g_strcmp0(key, "entry") == 0) entry = value;
    }
    g_variant_iter_free(attrs);
    GVariantBuilder unlocked;
    g_variant_builder_init(&unlocked, G_VARIANT_TYPE("ao"));
    // A search always finds one item, whatever was asked for: `api.main` yields the prefix plus
    // `api_main`. Whether a secret exists is decided only in GetSecrets.
    const std::string item = std::string(kItemPrefix) + element(entry);
    g_variant_builder_add(&unlocked, "o", item.c_str());
    GVariantBuilder locked;
    // Left empty, so the client sees the item as unlocked and has nothing to unlock.
    g_variant_builder_init(&locked, G_VARIANT_TYPE("ao"));
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(aoao)", &unlocked, &locked));
    return;
  }
  if (g_strcmp0(method, "GetSecrets") == 0) {
    GVariantIter* items = nullptr;
    const gchar* session = nullptr;
    g_variant_get(params, "(ao&o)", &items, &session);
    std::vector<std::string> asked;
    const gchar* item = nullptr;
    while (g_variant_iter_loop(items, "&o", &item)) asked.emplace_back(item);
    g_variant_iter_free(items);
    {
      // Noted before the answers are built, so a request that fails below is recorded too.
      std::lock_guard lock(self->mutex_);
      self->fetched_.insert(self->fetched_.end(), asked.begin(), asked.end());
    }
    GVariantBuilder secrets;
    g_variant_builder_init(&secrets, G_VARIANT_TYPE("a{o(oayays)}"));
    for (const std::string& path : asked) {
      // Expects paths handed out by SearchItems; one shorter than the prefix would make substr
      // throw.
      const std::string_view name = std::string_view(path).substr(kItemPrefix.size());
      // One such item fails the whole call, even when others in the list are fine. The half-filled
      // builder has to be cleared because no g_variant_new will consume it.
      if (name == "gone") {
        g_variant_builder_clear(&secrets);
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.Secret.Error.NoSuchObject",
                                                   "No such secret item at path");
        return;
      }
      // The call succeeds but has no entry for this path; asked for alone, it gives an empty
      // dictionary.
      if (name == "empty") continue;
      // The path ending in `api_main` gets `kept:api_main`, so a test can work out the expected
      // secret from the entry.
      const std::string secret = "kept:" + std::string(name);
      // The inner tuple holds the session path, the parameters, the secret and its content type,
      // keyed by the item path.
      g_variant_builder_add(&secrets, "{o(o@ay@ays)}", path.c_str(), session, bytes(""), bytes(secret),
                            "text/plain");
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a{o(oayays)})", &secrets));
    return;
  }
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
}

void FakeSecretService::run() {
  context_ = g_main_context_new();
  // The context must be the thread's default before the object is registered, or its calls would
  // be delivered elsewhere.
  g_main_context_push_thread_default(context_);
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
         GDBusMethodInvocation* invocation, gpointer self) {
        on_call(method, params, invocation, static_cast<FakeSecretService*>(self));
      },
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**, gpointer) -> GVariant* {
        return g_variant_new_array(G_VARIANT_TYPE_OBJECT_PATH, nullptr, 0);  // no collections
      },
      nullptr,
      {}};
  BusObject object = open_bus_object(kPath, kXml, &vtable, this);
  unsigned owner = 0;
  // Reports the failure and skips the loop; the cleanup below still runs, as the connection may be
  // open.
  if (object.registration == 0) {
    std::lock_guard lock(mutex_);
    started_ = true;
    error_ = object.error;
    changed_.notify_all();
  } else {
    {
      // The destructor reads `loop_` from another thread, hence the lock. It is set before the
      // name is requested, so it is there when the constructor returns.
      std::lock_guard lock(mutex_);
      loop_ = g_main_loop_new(context_, FALSE);
    }
    owner = g_bus_own_name_on_connection(
        object.bus, kName, G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) {
          auto* me = static_cast<FakeSecretService*>(self);
          std::lock_guard lock(me->mutex_);
          me->started_ = me->owned_ = true;
          me->changed_.notify_all();
        },
        [](GDBusConnection*, const gchar*, gpointer self) {
          // Runs too if the name was never gained, so the constructor is released in that case as
          // well.
          auto* me = static_cast<FakeSecretService*>(self);
          std::lock_guard lock(me->mutex_);
          me->owned_ = false;
          me->error_ = "the name was lost";
          me->started_ = true;
          me->changed_.notify_all();
        },
        this, nullptr);
    // Blocks here, serving calls, until the destructor quits the loop.
    g_main_loop_run(loop_);
  }
  // The name is given up while the connection is still open, and the connection is closed before
  // its context goes away.
  if (owner != 0) g_bus_unown_name(owner);
  close_bus_object(object);
  // Runs callbacks still queued on the context without blocking, while the object they may point
  // to is alive.
  while (g_main_context_iteration(context_, FALSE)) {
  }
  if (loop_ != nullptr) g_main_loop_unref(loop_);
  g_main_context_pop_thread_default(context_);
  g_main_context_unref(context_);
}

}  // namespace orvek::testing
