#include "app_names.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <string_view>

#include <fmt/format.h>

#include "glib_handles.hpp"
#include "nrv/base/text.hpp"

namespace nrv::desktop {

namespace {

// The desktop entry a launcher named in the process's environment (GIO's launchers set it),
// when the launcher started this process itself: every child inherits the variable, and an app
// started from a launched terminal is not the terminal.
std::string launched_desktop_file(std::int64_t pid) {
  std::ifstream in(fmt::format("/proc/{}/environ", pid), std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  constexpr std::string_view kFileKey = "GIO_LAUNCHED_DESKTOP_FILE=";
  constexpr std::string_view kPidKey = "GIO_LAUNCHED_DESKTOP_FILE_PID=";
  std::string file;
  std::string launched_pid;
  std::size_t at = 0;
  while (at < all.size()) {
    const std::size_t end = std::min(all.find('\0', at), all.size());
    const std::string_view entry(all.data() + at, end - at);
    if (entry.starts_with(kFileKey)) {
      file = std::string(entry.substr(kFileKey.size()));
    } else if (entry.starts_with(kPidKey)) {
      launched_pid = std::string(entry.substr(kPidKey.size()));
    }
    at = end + 1;
  }
  return launched_pid == std::to_string(pid) ? file : std::string();
}

AppIdentity identity_of(GDesktopAppInfo* info) {
  auto* app = G_APP_INFO(info);
  const char* name = g_app_info_get_name(app);
  const char* id = g_app_info_get_id(app);
  return AppIdentity{name != nullptr ? name : "", id != nullptr ? id : ""};
}

}  // namespace

struct AppNamer::Entries {
  GObjectListPtr all;
  bool loaded = false;

  GList* list() {
    if (!loaded) {
      all.reset(g_app_info_get_all());
      loaded = true;
    }
    return all.get();
  }
};

AppNamer::AppNamer() : entries_(std::make_unique<Entries>()) {}
AppNamer::~AppNamer() = default;

namespace {

std::optional<AppIdentity> desktop_entry(std::optional<std::int64_t> pid,
                                         const std::string& wm_instance,
                                         const std::string& wm_class,
                                         const std::function<GList*()>& all_entries) {
  if (pid) {
    if (const auto file = launched_desktop_file(*pid); !file.empty()) {
      GObjectPtr<GDesktopAppInfo> info(g_desktop_app_info_new_from_filename(file.c_str()));
      if (info) {
        return identity_of(info.get());
      }
    }
  }
  for (const auto& word : {wm_instance, wm_class, ascii_lower(wm_class)}) {
    if (word.empty() || word.find('/') != std::string::npos) {
      continue;
    }
    GObjectPtr<GDesktopAppInfo> info(g_desktop_app_info_new((word + ".desktop").c_str()));
    if (info) {
      return identity_of(info.get());
    }
  }
  if (wm_class.empty() && wm_instance.empty()) {
    return std::nullopt;
  }
  // Every entry is read only when the names above found none: reading them all costs more than
  // the rest of a window read.
  for (GList* item = all_entries(); item != nullptr; item = item->next) {
    if (!G_IS_DESKTOP_APP_INFO(item->data)) {
      continue;
    }
    auto* info = G_DESKTOP_APP_INFO(item->data);
    const char* startup = g_desktop_app_info_get_startup_wm_class(info);
    if (startup != nullptr && (ascii_lower(startup) == ascii_lower(wm_class) ||
                               ascii_lower(startup) == ascii_lower(wm_instance))) {
      return identity_of(info);
    }
  }
  return std::nullopt;
}

}  // namespace

std::string process_name(std::int64_t pid) {
  std::ifstream in(fmt::format("/proc/{}/comm", pid));
  std::string name;
  std::getline(in, name);
  return name;
}

AppIdentity AppNamer::identify(std::optional<std::int64_t> pid, const std::string& wm_instance,
                               const std::string& wm_class) {
  if (auto entry = desktop_entry(pid, wm_instance, wm_class, [this] { return entries_->list(); });
      entry && !entry->name.empty()) {
    return *entry;
  }
  if (!wm_class.empty()) {
    return AppIdentity{wm_class, ""};
  }
  return AppIdentity{pid ? process_name(*pid) : std::string(), ""};
}

}  // namespace nrv::desktop
