#include "platform/taskbar.h"

#include <gio/gio.h>

#include <mutex>

namespace orvek::platform {

namespace {

// GIO's shared session connection, kept for the life of the process: GIO
// holds it weakly, and a connection finalised right after the emit could
// drop the queued signal. Emitting only queues the message for its worker.
GDBusConnection* session_bus() {
  static std::mutex lock;
  static GDBusConnection* bus = nullptr;
  std::lock_guard hold(lock);
  if (bus == nullptr) {
    GError* error = nullptr;
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    g_clear_error(&error);
  }
  return bus;
}

}  // namespace

void set_taskbar_progress(std::optional<std::uint64_t> percent) {
  GDBusConnection* bus = session_bus();
  if (bus == nullptr) return;
  GError* error = nullptr;
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "progress",
                        g_variant_new_double(percent ? static_cast<double>(*percent) / 100.0 : 0.0));
  g_variant_builder_add(&props, "{sv}", "progress-visible", g_variant_new_boolean(percent.has_value()));
  g_dbus_connection_emit_signal(bus, nullptr, "/ai/orvek/captions/LauncherEntry", "com.canonical.Unity.LauncherEntry",
                                "Update", g_variant_new("(sa{sv})", kLauncherEntryUri, &props), &error);
  g_clear_error(&error);
}

}  // namespace orvek::platform
