// launch: a desktop entry found by name, started in a session of its own with nothing of the
// helper's: standard streams on /dev/null and every other descriptor closed (the runner waits for
// the helper's pipes to close, and an app holding them would hold the launch for its whole time
// limit). Then its window is waited for and brought to the front.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "acting.hpp"
#include "app_entries.hpp"
#include "app_names.hpp"
#include "command_line.hpp"
#include "glib_handles.hpp"
#include "nrv/base/text.hpp"
#include "nrv/base/unique_fd.hpp"
#include "toolkit_modules.hpp"
#include "window_activation.hpp"
#include "x_desktop.hpp"

namespace nrv::desktop {

namespace {

// How long a launched app gets to show its window; tests shorten it through the environment.
constexpr std::chrono::milliseconds kLaunchWindowWait{20'000};
constexpr std::chrono::milliseconds kLaunchWindowPoll{50};

// An app that keeps one instance hands a second start over to the running one and ends: it
// raises its window or opens a document there, and a new window of its own may follow at once.
// Once the started process has ended, a new window gets this long before the app's window in
// front is taken as the one that came up.
constexpr std::chrono::milliseconds kHandoverWait{1'500};

std::chrono::milliseconds handover_wait() {
  if (const char* given = std::getenv("NRV_AGENT_DESKTOP_HANDOVER_WAIT_MS")) {
    if (auto ms = parse_bounded("NRV_AGENT_DESKTOP_HANDOVER_WAIT_MS", given, 1, 20'000)) {
      return std::chrono::milliseconds(*ms);
    }
  }
  return kHandoverWait;
}

std::chrono::milliseconds launch_window_wait() {
  if (const char* given = std::getenv("NRV_AGENT_DESKTOP_LAUNCH_WAIT_MS")) {
    if (auto ms = parse_bounded("NRV_AGENT_DESKTOP_LAUNCH_WAIT_MS", given, 1, 20'000)) {
      return std::chrono::milliseconds(*ms);
    }
  }
  return kLaunchWindowWait;
}

// How long, from the start, an app that has shown a splash screen gets to show its main window
// (the engine gives the whole launch 35 s).
constexpr std::chrono::milliseconds kSplashWindowWait{30'000};

std::chrono::milliseconds splash_window_wait() {
  if (const char* given = std::getenv("NRV_AGENT_DESKTOP_SPLASH_WAIT_MS")) {
    if (auto ms = parse_bounded("NRV_AGENT_DESKTOP_SPLASH_WAIT_MS", given, 1, 30'000)) {
      return std::chrono::milliseconds(*ms);
    }
  }
  return kSplashWindowWait;
}

std::string text_or_empty(const char* text) { return text != nullptr ? text : ""; }

std::string without_desktop_suffix(std::string id) {
  if (id.ends_with(".desktop")) {
    id.resize(id.size() - 8);
  }
  return id;
}

struct FoundEntry {
  GObjectPtr<GDesktopAppInfo> info;
  std::vector<std::string> close_names;
};

FoundEntry find_entry(const std::string& name) {
  GObjectListPtr all(g_app_info_get_all());
  std::vector<GDesktopAppInfo*> infos;
  for (GList* item = all.get(); item != nullptr; item = item->next) {
    if (G_IS_DESKTOP_APP_INFO(item->data)) {
      infos.push_back(G_DESKTOP_APP_INFO(item->data));
    }
  }
  // In the order of their ids, so that the same name always finds the same entry.
  std::sort(infos.begin(), infos.end(), [](GDesktopAppInfo* a, GDesktopAppInfo* b) {
    return std::string_view(text_or_empty(g_app_info_get_id(G_APP_INFO(a)))) <
           std::string_view(text_or_empty(g_app_info_get_id(G_APP_INFO(b))));
  });
  std::vector<AppEntry> entries;
  entries.reserve(infos.size());
  for (GDesktopAppInfo* info : infos) {
    entries.push_back(read_app_entry(info));
  }
  EntryChoice choice = choose_entry(entries, name);
  FoundEntry found;
  if (choice.chosen) {
    found.info = GObjectPtr<GDesktopAppInfo>(
        static_cast<GDesktopAppInfo*>(g_object_ref(infos[*choice.chosen])));
  }
  found.close_names = std::move(choice.close_names);
  return found;
}

// Whether the launched process has ended: gone, or ended and not yet reaped (its parent is init
// or a subreaper, since the launch runs it as a grandchild).
bool process_ended(GPid pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) {
    return true;
  }
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z';
}

HelperError not_found_error(const std::string& name, const std::vector<std::string>& close) {
  if (close.empty()) {
    return helper_error("APP_NOT_FOUND", fmt::format("No installed app is called \"{}\".", name),
                        "Use the name the app shows in the desktop's menu.");
  }
  std::string listed;
  for (const auto& each : close) {
    listed += fmt::format("{}\"{}\"", listed.empty() ? "" : ", ", each);
  }
  return helper_error(
      "APP_NOT_FOUND",
      fmt::format("No installed app is called \"{}\". Close names: {}.", name, listed),
      "Use one of the close names, or the name the app shows in the desktop's menu.");
}

// What makes toolkits put their tree on the accessibility bus without its "IsEnabled" setting
// (which is the person's own and stays as it is): Gecko and GTK 2 read GNOME_ACCESSIBILITY,
// Chromium and Electron read ACCESSIBILITY_ENABLED (or GNOME_ACCESSIBILITY), Qt 5 and 6 read
// QT_LINUX_ACCESSIBILITY_ALWAYS_ON (and older Qt builds load their bridge on QT_ACCESSIBILITY).
// GTK 3 and 4 always do. GTK 2 needs its modules besides (see toolkit_modules.hpp).
constexpr std::array<std::pair<const char*, const char*>, 4> kAccessibleToolkits = {{
    {"GNOME_ACCESSIBILITY", "1"},
    {"ACCESSIBILITY_ENABLED", "1"},
    {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"},
    {"QT_ACCESSIBILITY", "1"},
}};

struct XFreeRelease {
  void operator()(void* data) const {
    if (data != nullptr) {
      XFree(data);
    }
  }
};

// Runs in the launched child before it starts the app.
void own_session(gpointer) { ::setsid(); }

void note_pid(GDesktopAppInfo*, GPid pid, gpointer data) { *static_cast<GPid*>(data) = pid; }

// A property of a window as its raw bytes (format 8) or longs (format 32), or empty.
std::string window_property(Display* display, Window window, const char* name, Atom type,
                            int wanted_format) {
  Atom actual = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* raw = nullptr;
  const int status = XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1024,
                                        False, type, &actual, &format, &items, &after, &raw);
  std::unique_ptr<unsigned char, XFreeRelease> data(raw);
  if (status != Success || format != wanted_format || !data) {
    return {};
  }
  const std::size_t size = format == 32 ? items * sizeof(long) : items;
  return std::string(reinterpret_cast<const char*>(data.get()), size);
}

// The startup id a window carries (_NET_STARTUP_ID, on the window or on its client leader, where
// GTK puts it): toolkits take it from the DESKTOP_STARTUP_ID they were started with, so it also
// ties a window to a launch whose process handed over to another (a wrapper script).
std::string startup_id_of(XDesktop& desktop, std::uint64_t window) {
  Display* display = desktop.native();
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  if (auto own = window_property(display, static_cast<Window>(window), "_NET_STARTUP_ID", utf8, 8);
      !own.empty()) {
    return own;
  }
  const std::string leader =
      window_property(display, static_cast<Window>(window), "WM_CLIENT_LEADER", XA_WINDOW, 32);
  if (leader.size() < sizeof(long)) {
    return {};
  }
  long leader_id = 0;
  std::memcpy(&leader_id, leader.data(), sizeof(long));
  return window_property(display, static_cast<Window>(leader_id), "_NET_STARTUP_ID", utf8, 8);
}

// The new window is the launched app's: by its process, by its startup id, or by its class.
bool window_of_app(XDesktop& desktop, const WindowInfo& window, GPid pid,
                   const std::string& startup_id, const std::vector<std::string>& classes) {
  if (window.pid && *window.pid == pid) {
    return true;
  }
  if (startup_id_of(desktop, window.id) == startup_id) {
    return true;
  }
  return std::any_of(classes.begin(), classes.end(), [&](const std::string& name) {
    return !name.empty() &&
           (ascii_lower(window.wm_class) == name || ascii_lower(window.wm_instance) == name);
  });
}

// The most of a launcher script read to learn which Java it starts; a longer file is not taken
// for a launcher script.
constexpr std::size_t kMostScriptBytes = 64 * 1024;

// The Java runtime of a launcher, followed through PATH and links; none when it is not Java's.
std::optional<std::filesystem::path> java_home_in_path(const std::string& program) {
  GCharPtr in_path(g_find_program_in_path(program.c_str()));
  return in_path ? java_home_of(in_path.get()) : std::nullopt;
}

// Whether the entry's program starts Java, itself or through a launcher script, and every Java
// runtime it may start carries the accessibility bridge.
bool starts_java_with_bridge(const char* program) {
  if (program == nullptr) {
    return false;
  }
  if (const auto home = java_home_in_path(program)) {
    return java_bridge_installed(*home);
  }
  GCharPtr in_path(g_find_program_in_path(program));
  if (!in_path) {
    return false;
  }
  std::ifstream file(in_path.get(), std::ios::binary);
  std::string text(kMostScriptBytes + 1, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(file.gcount()));
  if (text.size() > kMostScriptBytes) {
    return false;
  }
  const auto launchers = java_launchers_of_script(text);
  return launchers && !launchers->empty() &&
         std::all_of(launchers->begin(), launchers->end(), [](const std::string& launcher) {
           const auto home = java_home_in_path(launcher);
           return home && java_bridge_installed(*home);
         });
}

}  // namespace

CommandResult launch_app(const CommandLine& line) {
  const std::string& name = line.positionals.front();
  FoundEntry found = find_entry(name);
  if (!found.info) {
    return std::unexpected(not_found_error(name, found.close_names));
  }
  GObjectPtr<GDesktopAppInfo> entry = std::move(found.info);
  auto desktop = XDesktop::open();
  if (!desktop) {
    return std::unexpected(desktop.error());
  }
  // Windows already open before the launch are not the new app's.
  std::vector<std::uint64_t> before;
  for (const auto& window : desktop->list_windows()) {
    before.push_back(window.id);
  }

  UniqueFd nothing(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!nothing) {
    return std::unexpected(helper_error("LAUNCH_FAILED", "Couldn't open /dev/null."));
  }
  const std::string startup_id =
      fmt::format("norvessa-agent-desktop-{}-{}", ::getpid(),
                  std::chrono::steady_clock::now().time_since_epoch().count());
  GObjectPtr<GAppLaunchContext> context(g_app_launch_context_new());
  g_app_launch_context_setenv(context.get(), "DESKTOP_STARTUP_ID", startup_id.c_str());
  for (const auto& [variable, value] : kAccessibleToolkits) {
    g_app_launch_context_setenv(context.get(), variable, value);
  }
  // GTK 3 and 4 skip these two names (their bridge is built in); GTK 2 loads them.
  if (gtk2_accessibility_installed(gtk2_module_folders())) {
    const char* modules = std::getenv("GTK_MODULES");
    g_app_launch_context_setenv(context.get(), "GTK_MODULES",
                                with_gtk2_accessibility(modules != nullptr ? modules : "").c_str());
  }
  // A Java app gets Java's accessibility bridge where its runtime has it installed.
  if (starts_java_with_bridge(g_app_info_get_executable(G_APP_INFO(entry.get())))) {
    const char* options = std::getenv("JAVA_TOOL_OPTIONS");
    g_app_launch_context_setenv(context.get(), "JAVA_TOOL_OPTIONS",
                                with_java_accessibility(options != nullptr ? options : "").c_str());
  }
  GPid pid = 0;
  ErrorSlot error;
  const gboolean launched = g_desktop_app_info_launch_uris_as_manager_with_fds(
      entry.get(), nullptr, context.get(), G_SPAWN_SEARCH_PATH, own_session, nullptr, note_pid,
      &pid, nothing.get(), nothing.get(), nothing.get(), error.out());
  const std::string app = text_or_empty(g_app_info_get_name(G_APP_INFO(entry.get())));
  if (!launched || error) {
    return std::unexpected(helper_error(
        "LAUNCH_FAILED", fmt::format("\"{}\" could not be started: {}", app, error.message()),
        "Check that the app is installed properly."));
  }

  // The classes its windows may carry: the entry's own word for it, its id, its program.
  const std::string executable = text_or_empty(g_app_info_get_executable(G_APP_INFO(entry.get())));
  const std::vector<std::string> classes = {
      ascii_lower(text_or_empty(g_desktop_app_info_get_startup_wm_class(entry.get()))),
      ascii_lower(
          without_desktop_suffix(text_or_empty(g_app_info_get_id(G_APP_INFO(entry.get()))))),
      executable.empty() ? std::string()
                         : ascii_lower(std::filesystem::path(executable).filename().string())};
  Json out{{"app", app}};
  if (pid > 0) {
    out["pid"] = pid;
  }
  std::optional<WindowInfo> shown;
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + launch_window_wait();
  const auto splash_deadline = started + std::max(launch_window_wait(), splash_window_wait());
  std::optional<std::chrono::steady_clock::time_point> handed_over;
  bool splash_shown = false;
  while (!shown) {
    const auto windows = desktop->list_windows();
    for (const auto& window : windows) {
      if (std::find(before.begin(), before.end(), window.id) != before.end() ||
          !window_of_app(*desktop, window, pid, startup_id, classes)) {
        continue;
      }
      // A splash window goes as soon as the app is up: the window that stays is answered.
      if (window.splash) {
        splash_shown = splash_shown || window.visible;
        continue;
      }
      shown = window;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    // A start through the bus (an entry that is DBusActivatable) runs no process of ours: the
    // app, running or started by the bus, takes the request itself.
    if (!shown && !handed_over && (pid <= 0 || process_ended(pid))) {
      handed_over = now;
    }
    // Handed over to a running instance: its window in front (the list is front-most first).
    if (!shown && handed_over && now - *handed_over >= handover_wait()) {
      for (const auto& window : windows) {
        if (std::find(before.begin(), before.end(), window.id) != before.end() && !window.splash &&
            window_of_app(*desktop, window, -1, startup_id, classes)) {
          shown = window;
          break;
        }
      }
    }
    // An app that showed a splash screen is still starting, also once the splash has gone (GIMP
    // closes it a moment before it maps its main window): its main window is waited for.
    if (shown || now >= (splash_shown ? splash_deadline : deadline)) {
      break;
    }
    std::this_thread::sleep_for(kLaunchWindowPoll);
  }
  if (!shown) {
    return out;  // it started; its window may still come
  }
  if (line.option("--activate")) {
    if (auto active = activate_window(*desktop, shown->id); !active) {
      std::fprintf(stderr, "agent-desktop: %s\n", active.error().message.c_str());
    }
  }
  // The window's own process: the launched one may have handed over to a running instance of
  // the app and gone.
  if (shown->pid) {
    out["pid"] = *shown->pid;
  }
  out["window"] = Json{{"id", window_id_text(shown->id)}, {"title", shown->title}};
  return out;
}

}  // namespace nrv::desktop
