/*
 * Serves one D-Bus object on the session bus for a test program: it owns a bus name, registers the
 * object for the first interface of the introspection XML once the connection is up, and writes
 * the ready file once the name is held. The callbacks share the Serving record, and either failure
 * quits the loop, which is the only way out, so the function returns 1.
 */
#include "fake_bus_service.hpp"

#include <cstdio>
#include <fstream>

namespace {

struct Serving {
  const FakeBusService& service;
  GMainLoop* loop;
  GDBusNodeInfo* node;
  GDBusInterfaceVTable vtable;  // must outlive the object's registration
};

void on_bus(GDBusConnection* connection, const gchar*, gpointer data) {
  auto* serving = static_cast<Serving*>(data);
  GError* error = nullptr;
  if (g_dbus_connection_register_object(connection, serving->service.object_path,
                                        serving->node->interfaces[0], &serving->vtable,
                                        serving->service.call_data, nullptr, &error) == 0) {
    std::fprintf(stderr, "%s: %s\n", serving->service.program, error->message);
    g_clear_error(&error);
    g_main_loop_quit(serving->loop);
  }
}

void on_name(GDBusConnection*, const gchar*, gpointer data) {
  const auto* serving = static_cast<Serving*>(data);
  // The object was registered on bus acquisition, so a waiting test may call it once this file
  // appears.
  std::ofstream(serving->service.ready_file) << "ready\n";
}

void on_lost(GDBusConnection*, const gchar*, gpointer data) {
  auto* serving = static_cast<Serving*>(data);
  std::fprintf(stderr, "%s: the name is not ours\n", serving->service.program);
  g_main_loop_quit(serving->loop);
}

}  // namespace

int serve_on_session_bus(const FakeBusService& service) {
  Serving serving{service,
                  g_main_loop_new(nullptr, FALSE),
                  g_dbus_node_info_new_for_xml(service.introspection, nullptr),
                  {service.on_call, nullptr, nullptr, {}}};
  // Without queueing, a name already taken goes straight to on_lost and ends the loop instead of
  // waiting.
  const guint owner =
      g_bus_own_name(G_BUS_TYPE_SESSION, service.bus_name, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                     &on_bus, &on_name, &on_lost, &serving, nullptr);
  g_main_loop_run(serving.loop);
  g_bus_unown_name(owner);
  g_dbus_node_info_unref(serving.node);
  g_main_loop_unref(serving.loop);
  return 1;
}
