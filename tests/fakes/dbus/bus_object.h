#pragma once
// What each D-Bus fake stands on: a private connection to the session bus
// (so the fake owns its name apart from the code under test) with one object
// registered on it, made on the calling thread's default main context.

#include <gio/gio.h>

#include <string>

namespace orvek::testing {

struct BusObject {
  GDBusConnection* bus = nullptr;
  unsigned registration = 0;
  std::string error;  // why the connection or the object could not be made
};

// Registers the first interface of `xml` at `path`, calls going to `vtable`
// with `data`.
BusObject open_bus_object(const char* path, const char* xml, const GDBusInterfaceVTable* vtable, void* data);

// Unregisters the object, flushes and closes the connection; a failed open is
// fine too.
void close_bus_object(BusObject& object);

}  // namespace orvek::testing
