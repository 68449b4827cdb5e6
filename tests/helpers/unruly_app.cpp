// An app that misbehaves on the desktop in the ways a hostile or broken one can: it shows X
// windows (with titles as long as asked) and puts an element tree on the accessibility bus whose
// window either never answers or claims more children than any app has. Written against libdbus
// directly, so that it answers exactly what it is told to and nothing more.
//
//   unruly_app --title T [--windows N] [--title-bytes B] [--claimed-pid P] [--size WxH]
//              [--silent | --claims N]
//
// --windows N shows N windows whose titles are T followed by filler up to B bytes. --silent: the
// window's element never answers a question. --claims N: the window's element says it has N
// push buttons as children (each answers for itself). Without either, no tree is offered.
// --claimed-pid P: the windows' _NET_WM_PID names process P. --size WxH: the windows' size (400x300
// unless given), up to the largest an X window may be.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <dbus/dbus.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The tree's object paths: the app's root, its single frame, and push buttons named by the prefix
// followed by any text.
constexpr const char* kRoot = "/org/a11y/atspi/accessible/root";
constexpr const char* kFrame = "/org/a11y/atspi/accessible/frame";
constexpr const char* kChildPrefix = "/org/a11y/atspi/accessible/c";
// Role numbers answered to GetRole for the three kinds of object.
constexpr std::uint32_t kRoleApplication = 75;
constexpr std::uint32_t kRoleFrame = 23;
constexpr std::uint32_t kRolePushButton = 43;

// claims -1 means not given. With silent false as well, main offers no tree. title_bytes 0 adds no
// filler.
struct Settings {
  std::string title = "Unruly";
  int windows = 1;
  std::size_t title_bytes = 0;
  bool silent = false;
  std::int64_t claims = -1;
  long claimed_pid = 0;  // the process its windows name as theirs; 0: its own
  unsigned width = 400;
  unsigned height = 300;
};

// Shared by main, show_windows and the D-Bus filter `answer`, which gets no user data of its own.
Settings g_settings;
std::string g_unique_name;
Display* g_display = nullptr;

// Titles get " i" when there are several windows and are then padded with 'x' up to title_bytes.
// For example, title "T", 2 windows and 6 bytes give "T 0xxx" and "T 1xxx". Each window is shifted
// by a pixel from the one before.
void show_windows() {
  Display* display = XOpenDisplay(nullptr);
  g_display = display;
  if (display == nullptr) {
    std::fprintf(stderr, "no display\n");
    std::exit(1);
  }
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom net_pid = XInternAtom(display, "_NET_WM_PID", False);
  for (int i = 0; i < g_settings.windows; ++i) {
    std::string title = g_settings.title;
    if (g_settings.windows > 1) {
      title += " " + std::to_string(i);
    }
    if (title.size() < g_settings.title_bytes) {
      title.append(g_settings.title_bytes - title.size(), 'x');
    }
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 40 + i, 40 + i,
                                              g_settings.width, g_settings.height, 0, 0, 0x808080);
    XChangeProperty(display, window, net_name, utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
    // Xlib takes format-32 property data as an array of long, hence a long even though the
    // property holds 32 bits.
    const long pid = g_settings.claimed_pid != 0 ? g_settings.claimed_pid : ::getpid();
    XChangeProperty(display, window, net_pid, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XMapWindow(display, window);
  }
  XFlush(display);
  // The connection stays open for the process's life: the windows go with it.
}

// Appends an (so) reference: this connection's unique name and a path. It needs g_unique_name set
// first, which main does before any message can be answered.
void append_ref(DBusMessageIter* iter, const char* path) {
  DBusMessageIter fields;
  dbus_message_iter_open_container(iter, DBUS_TYPE_STRUCT, nullptr, &fields);
  const char* name = g_unique_name.c_str();
  dbus_message_iter_append_basic(&fields, DBUS_TYPE_STRING, &name);
  dbus_message_iter_append_basic(&fields, DBUS_TYPE_OBJECT_PATH, &path);
  dbus_message_iter_close_container(iter, &fields);
}

// The variant's signature is the single type code, so this suits basic types only.
void append_variant(DBusMessageIter* iter, int type, const void* value) {
  const char signature[2] = {static_cast<char>(type), '\0'};
  DBusMessageIter variant;
  dbus_message_iter_open_container(iter, DBUS_TYPE_VARIANT, signature, &variant);
  dbus_message_iter_append_basic(&variant, type, value);
  dbus_message_iter_close_container(iter, &variant);
}

struct Object {
  std::string name;
  std::uint32_t role = 0;
  std::int32_t children = 0;
  bool showing = true;
};

// The root reports one child and no showing state. The frame reports --claims children (0 when
// only --silent is given). Any path under the prefix is a button named from its suffix text, as
// ".../c7" gives "Child 7". Any other path gets an empty object of role 0.
Object object_at(std::string_view path) {
  if (path == kRoot) {
    return Object{"unruly", kRoleApplication, 1, false};
  }
  if (path == kFrame) {
    const auto claimed = g_settings.claims < 0 ? 0 : g_settings.claims;
    return Object{g_settings.title, kRoleFrame, static_cast<std::int32_t>(claimed), true};
  }
  if (!path.starts_with(kChildPrefix)) {
    return Object{};
  }
  return Object{"Child " + std::string(path.substr(std::strlen(kChildPrefix))), kRolePushButton, 0,
                true};
}

// Unknown properties, and any asked of an unknown path, answer an empty string. An object of role
// 0 names the frame as its parent.
void append_property(DBusMessageIter* iter, const Object& object, std::string_view property) {
  if (property == "Name") {
    const char* text = object.name.c_str();
    append_variant(iter, DBUS_TYPE_STRING, &text);
  } else if (property == "Description") {
    const char* text = "";
    append_variant(iter, DBUS_TYPE_STRING, &text);
  } else if (property == "ChildCount") {
    const dbus_int32_t count = object.children;
    append_variant(iter, DBUS_TYPE_INT32, &count);
  } else if (property == "Parent") {
    // The frame's parent is the app's root, the root's the desktop's (another bus name).
    DBusMessageIter variant;
    dbus_message_iter_open_container(iter, DBUS_TYPE_VARIANT, "(so)", &variant);
    if (object.role == kRoleApplication) {
      DBusMessageIter fields;
      dbus_message_iter_open_container(&variant, DBUS_TYPE_STRUCT, nullptr, &fields);
      const char* registry = "org.a11y.atspi.Registry";
      const char* root = kRoot;
      dbus_message_iter_append_basic(&fields, DBUS_TYPE_STRING, &registry);
      dbus_message_iter_append_basic(&fields, DBUS_TYPE_OBJECT_PATH, &root);
      dbus_message_iter_close_container(&variant, &fields);
    } else {
      append_ref(&variant, object.role == kRoleFrame ? kRoot : kFrame);
    }
    dbus_message_iter_close_container(iter, &variant);
  } else if (property == "ToolkitName") {
    const char* text = "unruly";
    append_variant(iter, DBUS_TYPE_STRING, &text);
  } else {
    const char* text = "";
    append_variant(iter, DBUS_TYPE_STRING, &text);
  }
}

// Sees every incoming message. Anything other than a method call, such as the reply to Embed, is
// left to libdbus.
DBusHandlerResult answer(DBusConnection* connection, DBusMessage* message, void*) {
  if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_METHOD_CALL) {
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }
  const std::string_view path =
      dbus_message_get_path(message) ? dbus_message_get_path(message) : "";
  const std::string_view member = dbus_message_get_member(message);
  // Claimed as handled but given no reply, so the caller waits until its own timeout.
  if (g_settings.silent && path == kFrame) {
    return DBUS_HANDLER_RESULT_HANDLED;  // never answered
  }
  const Object object = object_at(path);
  DBusMessage* reply = dbus_message_new_method_return(message);
  DBusMessageIter iter;
  dbus_message_iter_init_append(reply, &iter);
  // Answers the same three properties whatever interface is asked for.
  if (member == "GetAll") {
    DBusMessageIter entries;
    dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, "{sv}", &entries);
    for (const char* key : {"Name", "Description", "ChildCount"}) {
      DBusMessageIter entry;
      dbus_message_iter_open_container(&entries, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
      dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
      append_property(&entry, object, key);
      dbus_message_iter_close_container(&entries, &entry);
    }
    dbus_message_iter_close_container(&iter, &entries);
  } else if (member == "Get") {
    const char* interface = nullptr;
    const char* property = nullptr;
    dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING,
                          &property, DBUS_TYPE_INVALID);
    append_property(&iter, object, property != nullptr ? property : "");
  } else if (member == "GetRole") {
    const dbus_uint32_t role = object.role;
    dbus_message_iter_append_basic(&iter, DBUS_TYPE_UINT32, &role);
  } else if (member == "GetState") {
    // enabled (8), sensitive (24), showing (25), visible (30)
    const dbus_uint32_t low = object.showing ? (1U << 8 | 1U << 24 | 1U << 25 | 1U << 30) : 0;
    const dbus_uint32_t high = 0;
    DBusMessageIter words;
    dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, "u", &words);
    dbus_message_iter_append_basic(&words, DBUS_TYPE_UINT32, &low);
    dbus_message_iter_append_basic(&words, DBUS_TYPE_UINT32, &high);
    dbus_message_iter_close_container(&iter, &words);
  } else if (member == "GetChildren") {
    DBusMessageIter items;
    dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, "(so)", &items);
    if (path == kRoot) {
      append_ref(&items, kFrame);
    }
    dbus_message_iter_close_container(&iter, &items);
  } else if (member == "GetChildAtIndex") {
    dbus_int32_t index = 0;
    dbus_message_get_args(message, nullptr, DBUS_TYPE_INT32, &index, DBUS_TYPE_INVALID);
    const std::string child =
        path == kRoot ? std::string(kFrame) : std::string(kChildPrefix) + std::to_string(index);
    append_ref(&iter, child.c_str());
  } else if (member == "GetInterfaces") {
    DBusMessageIter names;
    dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, "s", &names);
    const char* accessible = "org.a11y.atspi.Accessible";
    dbus_message_iter_append_basic(&names, DBUS_TYPE_STRING, &accessible);
    dbus_message_iter_close_container(&iter, &names);
  } else if (member == "GetIndexInParent") {
    const dbus_int32_t index = 0;
    dbus_message_iter_append_basic(&iter, DBUS_TYPE_INT32, &index);
  } else if (member == "GetRelationSet") {
    DBusMessageIter items;
    dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, "(ua(so))", &items);
    dbus_message_iter_close_container(&iter, &items);
  } else if (member == "GetAttributes") {
    DBusMessageIter items;
    dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, "{ss}", &items);
    dbus_message_iter_close_container(&iter, &items);
  } else if (member == "GetExtents") {
    DBusMessageIter fields;
    dbus_message_iter_open_container(&iter, DBUS_TYPE_STRUCT, nullptr, &fields);
    for (const dbus_int32_t value : {40, 40, 400, 300}) {
      dbus_message_iter_append_basic(&fields, DBUS_TYPE_INT32, &value);
    }
    dbus_message_iter_close_container(&iter, &fields);
  } else {
    dbus_message_unref(reply);
    reply = dbus_message_new_error(message, DBUS_ERROR_UNKNOWN_METHOD, "not here");
  }
  dbus_connection_send(connection, reply, nullptr);
  dbus_message_unref(reply);
  return DBUS_HANDLER_RESULT_HANDLED;
}

// Asks the session bus's accessibility service for the accessibility bus's address, waiting up to
// 10 s. Any failure gives an empty string.
std::string accessibility_bus_address() {
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* session = dbus_bus_get(DBUS_BUS_SESSION, &error);
  if (session == nullptr) {
    return {};
  }
  DBusMessage* call =
      dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress");
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(session, call, 10'000, &error);
  dbus_message_unref(call);
  std::string address;
  const char* text = nullptr;
  if (reply != nullptr &&
      dbus_message_get_args(reply, &error, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID)) {
    address = text;
  }
  if (reply != nullptr) {
    dbus_message_unref(reply);
  }
  dbus_error_free(&error);
  return address;
}

}  // namespace

// An option that needs a value matches only when one follows; otherwise, as with an unreadable
// --size, it ends the app with exit code 2. Numbers are not checked beyond what atoi and atoll
// make of them.
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--title" && has_value) {
      g_settings.title = argv[++i];
    } else if (arg == "--windows" && has_value) {
      g_settings.windows = std::atoi(argv[++i]);
    } else if (arg == "--title-bytes" && has_value) {
      g_settings.title_bytes = static_cast<std::size_t>(std::atoll(argv[++i]));
    } else if (arg == "--claims" && has_value) {
      g_settings.claims = std::atoll(argv[++i]);
    } else if (arg == "--claimed-pid" && has_value) {
      g_settings.claimed_pid = std::atol(argv[++i]);
    } else if (arg == "--size" && has_value &&
               std::sscanf(argv[i + 1], "%ux%u", &g_settings.width, &g_settings.height) == 2) {
      ++i;
    } else if (arg == "--silent") {
      g_settings.silent = true;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  // The windows first: they show whether or not the accessibility bus is reached.
  show_windows();
  // The tree is offered only for --silent or a --claims of 0 or more.
  const bool offers_tree = g_settings.silent || g_settings.claims >= 0;
  DBusConnection* bus = nullptr;
  if (offers_tree) {
    const std::string address = accessibility_bus_address();
    DBusError error;
    dbus_error_init(&error);
    // A private connection, registered so that the bus gives it the unique name the references
    // carry.
    bus = address.empty() ? nullptr : dbus_connection_open_private(address.c_str(), &error);
    if (bus == nullptr || !dbus_bus_register(bus, &error)) {
      std::fprintf(stderr, "no accessibility bus\n");
      bus = nullptr;
    }
  }
  if (bus != nullptr) {
    // Set before the filter is added and Embed is sent, so that every reference this app writes
    // carries it.
    g_unique_name = dbus_bus_get_unique_name(bus);
    dbus_connection_add_filter(bus, answer, nullptr, nullptr);
    // Embeds the app's root in the registry's desktop. The reply is not awaited: the pending call
    // is dropped, and its reply passes through the filter unanswered.
    DBusMessage* embed = dbus_message_new_method_call("org.a11y.atspi.Registry", kRoot,
                                                      "org.a11y.atspi.Socket", "Embed");
    DBusMessageIter iter;
    dbus_message_iter_init_append(embed, &iter);
    append_ref(&iter, kRoot);
    DBusPendingCall* pending = nullptr;
    dbus_connection_send_with_reply(bus, embed, &pending, 10'000);
    dbus_message_unref(embed);
    if (pending != nullptr) {
      dbus_pending_call_unref(pending);
    }
  }
  // Without a bus, it only reads X events, forever.
  if (bus == nullptr) {
    // Its windows' events are taken as any app takes them: the window manager waits on them.
    while (true) {
      XEvent event;
      XNextEvent(g_display, &event);
    }
  }
  // Serves the accessibility bus until the connection closes.
  while (dbus_connection_read_write_dispatch(bus, -1)) {
  }
  return 0;
}
