#pragma once

// GTK 2 puts an app's tree on the accessibility bus only when the app is started with its
// accessibility modules (GTK_MODULES=gail:atk-bridge), which a desktop session sets and a bare
// X session does not. An app the helper launches gets them when they are installed; a window
// that shows no tree is told apart by what its process loaded.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nrv::desktop {

// The GTK_MODULES a launched app gets: `current` (the person's own, kept in its order) with
// "gail" and "atk-bridge" added after it where it lacks them.
std::string with_gtk2_accessibility(std::string_view current);

// The folders GTK 2 loads its modules from on this machine: those under GTK_PATH first, then
// the library folders. NRV_AGENT_DESKTOP_GTK2_MODULES names the only folder instead (tests).
std::vector<std::filesystem::path> gtk2_module_folders();
// Whether both accessibility modules of GTK 2 are installed in one of `folders`.
bool gtk2_accessibility_installed(const std::vector<std::filesystem::path>& folders);

// What a process's memory map says of its toolkit's accessibility.
struct ToolkitLoad {
  bool gtk2 = false;         // it runs GTK 2
  bool gtk2_bridge = false;  // it loaded GTK 2's bridge to the accessibility bus
};
// From the text of /proc/<pid>/maps.
ToolkitLoad toolkit_load_of(std::string_view maps);
// From the process itself; none when its map cannot be read (another user's process).
std::optional<ToolkitLoad> toolkit_load(std::int64_t pid);

// Why a window whose app is not on the accessibility bus shows no tree, and what helps, as one
// text: a GTK 2 app started without its accessibility modules, GTK 2 without them installed, or
// (what cannot be told apart) an app started before assistive technologies were on.
std::string why_app_not_on_bus(std::uint64_t window_id, std::string_view title,
                               const std::optional<ToolkitLoad>& load, bool gtk2_modules_installed);

}  // namespace nrv::desktop
