/*
 * Opens and closes the bus connection and registered object that the D-Bus fakes share. Opening
 * goes step by step and stops at the first failure, leaving its text in `error`; whatever was made
 * by then stays in the struct, so the caller passes it to `close_bus_object` in either case.
 */
#include "tests/fakes/dbus/bus_object.h"

namespace orvek::testing {

namespace {

// Frees the error after copying its text, so callers must not touch it again.
std::string take(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

}  // namespace

BusObject open_bus_object(const char* path, const char* xml, const GDBusInterfaceVTable* vtable, void* data) {
  BusObject object;
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) {
    object.error = take(error);
    return object;
  }
  // The message-bus flag makes GLib say Hello to the bus, which gives the connection its own
  // unique name.
  object.bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (object.bus == nullptr) {
    object.error = take(error);
    return object;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, &error);
  if (node == nullptr) {
    object.error = take(error);
    return object;
  }
  object.registration = g_dbus_connection_register_object(object.bus, path, node->interfaces[0], vtable, data,
                                                          nullptr, &error);
  // The registration keeps its own reference to the interface description, so the parsed node can
  // go.
  g_dbus_node_info_unref(node);
  if (object.registration == 0) object.error = take(error);
  return object;
}

void close_bus_object(BusObject& object) {
  if (object.bus == nullptr) return;
  if (object.registration != 0) g_dbus_connection_unregister_object(object.bus, object.registration);
  // Flushed before closing, so replies still queued reach their callers.
  g_dbus_connection_flush_sync(object.bus, nullptr, nullptr);
  g_dbus_connection_close_sync(object.bus, nullptr, nullptr);
  g_object_unref(object.bus);
  // Clearing the pointer makes a second close do nothing.
  object.bus = nullptr;
  object.registration = 0;
}

}  // namespace orvek::testing
