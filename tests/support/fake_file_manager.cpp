// A stand-in for the desktop's file manager on the session bus: owns org.freedesktop.FileManager1
// and records what it was asked to show.
//   fake_file_manager <record file> <ready file>
// Each ShowItems, ShowFolders or ShowItemProperties call appends "<method> <uri>" lines to the
// record file; the ready file appears once the name is owned. A name held by another program
// ends it with code 1.

#include <gio/gio.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/>"
    "</method>"
    "<method name='ShowFolders'><arg type='as' direction='in'/><arg type='s' direction='in'/>"
    "</method>"
    "<method name='ShowItemProperties'><arg type='as' direction='in'/>"
    "<arg type='s' direction='in'/></method>"
    "</interface></node>";

struct State {
  std::string record;
  std::string ready;
  GMainLoop* loop = nullptr;
  GDBusNodeInfo* node = nullptr;
};

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  const auto* state = static_cast<State*>(data);
  GVariantIter* uris = nullptr;
  const gchar* startup = nullptr;
  g_variant_get(parameters, "(as&s)", &uris, &startup);
  std::ofstream out(state->record, std::ios::app);
  const gchar* uri = nullptr;
  while (g_variant_iter_next(uris, "&s", &uri)) {
    out << method << ' ' << uri << '\n';
  }
  out.flush();
  g_variant_iter_free(uris);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

void on_bus(GDBusConnection* connection, const gchar*, gpointer data) {
  auto* state = static_cast<State*>(data);
  static const GDBusInterfaceVTable vtable{&on_call, nullptr, nullptr, {}};
  GError* error = nullptr;
  if (g_dbus_connection_register_object(connection, "/org/freedesktop/FileManager1",
                                        state->node->interfaces[0], &vtable, state, nullptr,
                                        &error) == 0) {
    std::fprintf(stderr, "fake_file_manager: %s\n", error->message);
    g_clear_error(&error);
    g_main_loop_quit(state->loop);
  }
}

void on_name(GDBusConnection*, const gchar*, gpointer data) {
  const auto* state = static_cast<State*>(data);
  std::ofstream(state->ready) << "ready\n";
}

void on_lost(GDBusConnection*, const gchar*, gpointer data) {
  auto* state = static_cast<State*>(data);
  std::fprintf(stderr, "fake_file_manager: the name is not ours\n");
  g_main_loop_quit(state->loop);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fake_file_manager <record file> <ready file>\n");
    return 2;
  }
  State state{argv[1], argv[2], g_main_loop_new(nullptr, FALSE),
              g_dbus_node_info_new_for_xml(kIntrospection, nullptr)};
  const guint owner = g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.FileManager1",
                                     G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, &on_bus, &on_name,
                                     &on_lost, &state, nullptr);
  g_main_loop_run(state.loop);
  g_bus_unown_name(owner);
  g_dbus_node_info_unref(state.node);
  g_main_loop_unref(state.loop);
  return 1;
}
