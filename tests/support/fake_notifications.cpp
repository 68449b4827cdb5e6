// A stand-in for the desktop's notification service on the session bus: owns
// org.freedesktop.Notifications and records the notifications it is asked to show.
//   fake_notifications <record file> <ready file>
// Each Notify call appends one JSON line {"app", "summary", "body"} to the record file and is
// answered with a new id; the ready file appears once the name is owned. A name held by another
// program ends it with code 1.

#include <gio/gio.h>

#include "fake_bus_service.hpp"

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace {

constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/>"
    "<arg type='i' direction='in'/><arg type='u' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/></method>"
    "</interface></node>";

struct State {
  std::string record;
  guint32 last_id = 0;
};

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* state = static_cast<State*>(data);
  const std::string name = method;
  if (name == "Notify") {
    const gchar* app = nullptr;
    const gchar* summary = nullptr;
    const gchar* body = nullptr;
    g_variant_get_child(parameters, 0, "&s", &app);
    g_variant_get_child(parameters, 3, "&s", &summary);
    g_variant_get_child(parameters, 4, "&s", &body);
    std::ofstream out(state->record, std::ios::app);
    out << nlohmann::json{{"app", app}, {"summary", summary}, {"body", body}}.dump() << '\n';
    out.flush();
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", ++state->last_id));
  } else if (name == "GetCapabilities") {
    const gchar* capabilities[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(ssss)", "fake_notifications", "test", "1", "1.2"));
  } else {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fake_notifications <record file> <ready file>\n");
    return 2;
  }
  State state{argv[1]};
  return serve_on_session_bus({.program = "fake_notifications",
                               .bus_name = "org.freedesktop.Notifications",
                               .object_path = "/org/freedesktop/Notifications",
                               .introspection = kIntrospection,
                               .on_call = &on_call,
                               .call_data = &state,
                               .ready_file = argv[2]});
}
