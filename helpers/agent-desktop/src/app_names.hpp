#pragma once

// One name for an app wherever the helper gives one (list-apps, list-windows, snapshot and the
// --app filter): the name of the desktop entry that names its window (entry_of_window) when one
// does, else the WM_CLASS class, else the process name. The entry also says what kind of app it
// is (a terminal, a settings app), which the approval guard weighs beside the name.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_entries.hpp"
#include "x_desktop.hpp"

using GDesktopAppInfo = struct _GDesktopAppInfo;

namespace nrv::desktop {

struct AppIdentity {
  std::string name;
  std::string desktop_id;  // empty when no desktop entry is known
  AppCategory category = AppCategory::none;
  // The names the window went by before its entry was known (its WM_CLASS class and instance),
  // where they differ from `name`: they still pick the app out in filters.
  std::vector<std::string> other_names;
};

// Whether `wanted` names the app, by its name or one of its other names, case-insensitively.
bool names_app(const AppIdentity& app, const std::string& wanted);

// "terminal", "settings", or empty.
std::string category_text(AppCategory category);

// Reads the installed desktop entries at most once per command.
class AppNamer {
 public:
  AppNamer();
  ~AppNamer();
  AppNamer(const AppNamer&) = delete;
  AppNamer& operator=(const AppNamer&) = delete;

  AppIdentity identify(const WindowInfo& window);

 private:
  struct Entries;
  std::unique_ptr<Entries> entries_;
};

// What an installed desktop entry says of itself.
AppEntry read_app_entry(GDesktopAppInfo* info);

// The process's name as the kernel keeps it, or empty.
std::string process_name(std::int64_t pid);

}  // namespace nrv::desktop
