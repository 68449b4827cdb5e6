// launch: a desktop entry found by name, started in a session of its own with nothing of the
// helper's: standard streams on /dev/null and every other descriptor closed (the runner waits for
// the helper's pipes to close, and an app holding them would hold the launch for its whole time
// limit). Then its window is waited for and brought to the front.

#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "acting.hpp"
#include "app_names.hpp"
#include "command_line.hpp"
#include "glib_handles.hpp"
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

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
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
    if (!candidate.empty() && lower(candidate) == wanted) {
      return true;
    }
  }
  return false;
}

GObjectPtr<GDesktopAppInfo> find_entry(const std::string& name) {
  const std::string wanted = lower(name);
  GObjectListPtr all(g_app_info_get_all());
  for (GList* item = all.get(); item != nullptr; item = item->next) {
    if (G_IS_DESKTOP_APP_INFO(item->data) &&
        entry_matches(G_DESKTOP_APP_INFO(item->data), wanted)) {
      return GObjectPtr<GDesktopAppInfo>(static_cast<GDesktopAppInfo*>(g_object_ref(item->data)));
    }
  }
  return nullptr;
}

// Runs in the launched child before it starts the app.
void own_session(gpointer) { ::setsid(); }

void note_pid(GDesktopAppInfo*, GPid pid, gpointer data) { *static_cast<GPid*>(data) = pid; }

bool window_of_app(const WindowInfo& window, GPid pid, const std::string& wm_class) {
  if (window.pid && *window.pid == pid) {
    return true;
  }
  return !wm_class.empty() &&
         (lower(window.wm_class) == wm_class || lower(window.wm_instance) == wm_class);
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
  GPid pid = 0;
  ErrorSlot error;
  const gboolean launched = g_desktop_app_info_launch_uris_as_manager_with_fds(
      entry.get(), nullptr, nullptr, G_SPAWN_SEARCH_PATH, own_session, nullptr, note_pid, &pid,
      nothing.get(), nothing.get(), nothing.get(), error.out());
  const std::string app = text_or_empty(g_app_info_get_name(G_APP_INFO(entry.get())));
  if (!launched || error) {
    return std::unexpected(helper_error(
        "LAUNCH_FAILED", fmt::format("\"{}\" could not be started: {}", app, error.message()),
        "Check that the app is installed properly."));
  }

  std::string wm_class = lower(text_or_empty(g_desktop_app_info_get_startup_wm_class(entry.get())));
  if (wm_class.empty()) {
    wm_class =
        lower(without_desktop_suffix(text_or_empty(g_app_info_get_id(G_APP_INFO(entry.get())))));
  }
  Json out{{"app", app}};
  if (pid > 0) {
    out["pid"] = pid;
  }
  std::optional<WindowInfo> shown;
  const auto deadline = std::chrono::steady_clock::now() + launch_window_wait();
  while (!shown) {
    for (auto& window : desktop->list_windows()) {
      if (std::find(before.begin(), before.end(), window.id) == before.end() &&
          window_of_app(window, pid, wm_class)) {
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
