/*
 * Stands in for the desktop's file manager on the session bus. The constructor registers the
 * object and asks for the name; incoming calls and name changes then arrive through the main
 * context of the constructing thread, so without a running loop neither `owned_` nor `calls_`
 * changes. There is no lock, as everything happens on that one thread. In silent mode calls are
 * kept open until the destructor answers them with an error.
 */
#include "tests/fakes/dbus/fake_file_manager.h"

#include <gio/gio.h>

#include "tests/fakes/dbus/bus_object.h"

namespace orvek::testing {

namespace {

constexpr const char* kName = "org.freedesktop.FileManager1";
constexpr const char* kPath = "/org/freedesktop/FileManager1";
constexpr const char* kXml =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowFolders'><arg type='as' name='URIs' direction='in'/>"
    "<arg type='s' name='StartupId' direction='in'/></method>"
    "<method name='ShowItems'><arg type='as' name='URIs' direction='in'/>"
    "<arg type='s' name='StartupId' direction='in'/></method>"
    "<method name='ShowItemProperties'><arg type='as' name='URIs' direction='in'/>"
    "<arg type='s' name='StartupId' direction='in'/></method>"
    "</interface></node>";

}  // namespace

// Only ShowItems is recorded; the other declared methods are just answered or held. Recording
// comes before the mode is looked at, so a call that never gets its answer still shows up in
// `calls_`.
void FakeFileManager::on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                              void* params, GDBusMethodInvocation* invocation, void* data) {
  auto* self = static_cast<FakeFileManager*>(data);
  if (g_strcmp0(method, "ShowItems") == 0) {
    ShowItems call;
    GVariantIter* uris = nullptr;
    const gchar* startup = nullptr;
    // `&s` lends pointers into `params`, so the strings are copied into the record; the iterator
    // is ours to free.
    g_variant_get(static_cast<GVariant*>(params), "(as&s)", &uris, &startup);
    const gchar* uri = nullptr;
    while (g_variant_iter_loop(uris, "&s", &uri)) call.uris.emplace_back(uri);
    g_variant_iter_free(uris);
    call.startup_id = startup != nullptr ? startup : "";
    self->calls_.push_back(std::move(call));
  }
  if (self->mode_ == Mode::Silent) {
    // Answering an invocation uses up the reference that came with the call. The extra one taken
    // here is released separately in the destructor.
    self->held_.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)));
    return;
  }
  // A null value sends an empty reply, which fits because no method in the XML has an out
  // argument.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

FakeFileManager::FakeFileManager(Mode mode) : mode_(mode) {
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection* c, const gchar* sender, const gchar* path, const gchar* iface, const gchar* method,
         GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
        on_call(c, sender, path, iface, method, params, invocation, self);
      },
      nullptr, nullptr, {}};
  BusObject object = open_bus_object(kPath, kXml, &vtable, this);
  bus_ = object.bus;
  registration_ = object.registration;
  // `owner_` stays 0 here, which tells the destructor that there is no name to give up.
  if (!object.error.empty()) {
    error_ = object.error;
    return;
  }
  owner_ = g_bus_own_name_on_connection(
      bus_, kName, G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer self) { static_cast<FakeFileManager*>(self)->owned_ = true; },
      [](GDBusConnection*, const gchar*, gpointer self) {
        // GLib also calls this when the name could not be had in the first place, not only when it
        // is taken away later.
        auto* me = static_cast<FakeFileManager*>(self);
        me->owned_ = false;
        me->error_ = "the name was lost";
      },
      this, nullptr);
}

// Held calls are answered while the connection is still open; `close_bus_object` then flushes
// those replies out.
FakeFileManager::~FakeFileManager() {
  for (GDBusMethodInvocation* invocation : held_) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "gone");
    g_object_unref(invocation);
  }
  if (owner_ != 0) g_bus_unown_name(owner_);
  BusObject object{bus_, registration_, {}};
  close_bus_object(object);
}

}  // namespace orvek::testing
