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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "acting.hpp"
#include "app_names.hpp"
#include "command_line.hpp"
#include "glib_handles.hpp"
#include "nrv/base/text.hpp"
#include "nrv/base/unique_fd.hpp"
#include "window_activation.hpp"
#include "x_desktop.hpp"

namespace nrv::desktop {

namespace {

// How long a launched app gets to show its window; tests shorten it through the environment.
constexpr std::chrono::milliseconds kLaunchWindowWait{20'000};
constexpr std::chrono::milliseconds kLaunchWindowPoll{50};

std::chrono::milliseconds launch_window_wait() {
  if (const char* given = std::getenv("NRV_AGENT_DESKTOP_LAUNCH_WAIT_MS")) {
    if (auto ms = parse_bounded("NRV_AGENT_DESKTOP_LAUNCH_WAIT_MS", given, 1, 20'000)) {
      return std::chrono::milliseconds(*ms);
    }
  }
  return kLaunchWindowWait;
}

std::string text_or_empty(const char* text) { return text != nullptr ? text : ""; }

std::string without_desktop_suffix(std::string id) {
  if (id.ends_with(".desktop")) {
    id.resize(id.size() - 8);
  }
  return id;
}

// Whether the entry answers to `wanted` (lower-cased): its name, localised or not, its desktop
// id with or without ".desktop", or the program its Exec line starts.
bool entry_matches(GDesktopAppInfo* info, const std::string& wanted) {
  auto* app = G_APP_INFO(info);
  GCharPtr plain_name(g_desktop_app_info_get_string(info, "Name"));
  const std::string executable = text_or_empty(g_app_info_get_executable(app));
  const std::string id = text_or_empty(g_app_info_get_id(app));
  for (const std::string& candidate :
       {text_or_empty(g_app_info_get_name(app)), text_or_empty(plain_name.get()), id,
        without_desktop_suffix(id),
        executable.empty() ? std::string()
                           : std::filesystem::path(executable).filename().string()}) {
    if (!candidate.empty() && ascii_lower(candidate) == wanted) {
      return true;
    }
  }
  return false;
}

GObjectPtr<GDesktopAppInfo> find_entry(const std::string& name) {
  const std::string wanted = ascii_lower(name);
  GObjectListPtr all(g_app_info_get_all());
  for (GList* item = all.get(); item != nullptr; item = item->next) {
    if (G_IS_DESKTOP_APP_INFO(item->data) &&
        entry_matches(G_DESKTOP_APP_INFO(item->data), wanted)) {
      return GObjectPtr<GDesktopAppInfo>(static_cast<GDesktopAppInfo*>(g_object_ref(item->data)));
    }
  }
  return nullptr;
}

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

}  // namespace

CommandResult launch_app(const CommandLine& line) {
  const std::string& name = line.positionals.front();
  GObjectPtr<GDesktopAppInfo> entry = find_entry(name);
  if (!entry) {
    return std::unexpected(
        helper_error("APP_NOT_FOUND", fmt::format("No installed app is called \"{}\".", name),
                     "Use the name an app shows in the desktop's menu, or list the apps."));
  }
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
  const auto deadline = std::chrono::steady_clock::now() + launch_window_wait();
  while (!shown) {
    for (auto& window : desktop->list_windows()) {
      if (std::find(before.begin(), before.end(), window.id) == before.end() &&
          window_of_app(*desktop, window, pid, startup_id, classes)) {
        shown = std::move(window);
        break;
      }
    }
    if (shown || std::chrono::steady_clock::now() >= deadline) {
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
  out["window"] = Json{{"id", window_id_text(shown->id)}, {"title", shown->title}};
  return out;
}

}  // namespace nrv::desktop
