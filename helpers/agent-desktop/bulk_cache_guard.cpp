// The helper never asks an app for its whole object cache (org.a11y.atspi.Cache.GetItems).
// libatspi asks every app it meets for it, unasked, and an app's accessibility bridge answers by
// visiting every object it ever handed out: in LibreOffice one of them may be an edit line that
// LibreOffice has already torn down (a cell edited with a reference in it), and the visit ends
// the app with all its unsaved work. The helper reads what it needs object by object, so the
// request is dropped before it leaves; the registry's own list of apps is still asked for.

#include <dbus/dbus.h>
#include <dlfcn.h>

#include <cstring>

namespace {

using SendWithReply = dbus_bool_t (*)(DBusConnection*, DBusMessage*, DBusPendingCall**, int);

bool asks_an_app_for_its_cache(DBusMessage* message) {
  const char* interface = dbus_message_get_interface(message);
  const char* member = dbus_message_get_member(message);
  const char* destination = dbus_message_get_destination(message);
  return interface != nullptr && member != nullptr &&
         std::strcmp(interface, "org.a11y.atspi.Cache") == 0 &&
         std::strcmp(member, "GetItems") == 0 &&
         (destination == nullptr || std::strcmp(destination, "org.a11y.atspi.Registry") != 0);
}

}  // namespace

// Stands in for libdbus's own for every caller in the helper, libatspi's included; libatspi
// takes a call without a pending reply as one that was not made.
extern "C" __attribute__((visibility("default"))) dbus_bool_t dbus_connection_send_with_reply(
    DBusConnection* connection, DBusMessage* message, DBusPendingCall** pending_return,
    int timeout_milliseconds) {
  if (message != nullptr && asks_an_app_for_its_cache(message)) {
    if (pending_return != nullptr) {
      *pending_return = nullptr;
    }
    return TRUE;
  }
  static const auto real =
      reinterpret_cast<SendWithReply>(dlsym(RTLD_NEXT, "dbus_connection_send_with_reply"));
  if (real == nullptr) {
    return FALSE;
  }
  return real(connection, message, pending_return, timeout_milliseconds);
}
