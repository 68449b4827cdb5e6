// A stand-in for the desktop's file manager on the session bus: owns org.freedesktop.FileManager1
// and records what it was asked to show.
//   fake_file_manager <record file> <ready file>
// Each ShowItems, ShowFolders or ShowItemProperties call appends "<method> <uri>" lines to the
// record file; the ready file appears once the name is owned. A name held by another program
// ends it with code 1.

#include <gio/gio.h>

#include "fake_bus_service.hpp"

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

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  const auto* record = static_cast<const char*>(data);
  GVariantIter* uris = nullptr;
  const gchar* startup = nullptr;
  g_variant_get(parameters, "(as&s)", &uris, &startup);
  std::ofstream out(record, std::ios::app);
  const gchar* uri = nullptr;
  while (g_variant_iter_next(uris, "&s", &uri)) {
    out << method << ' ' << uri << '\n';
  }
  out.flush();
  g_variant_iter_free(uris);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fake_file_manager <record file> <ready file>\n");
    return 2;
  }
  return serve_on_session_bus({.program = "fake_file_manager",
                               .bus_name = "org.freedesktop.FileManager1",
                               .object_path = "/org/freedesktop/FileManager1",
                               .introspection = kIntrospection,
                               .on_call = &on_call,
                               .call_data = argv[1],
                               .ready_file = argv[2]});
}
