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
  bool tk = false;           // it runs Tk, which has no accessibility at all
  // It runs Java: the folder of its Java runtime, and whether it loaded Java's accessibility
  // bridge (the ATK wrapper).
  std::optional<std::filesystem::path> java_home;
  bool java_bridge = false;
  // It loaded a toolkit or library that can put a tree on the accessibility bus: GTK 3 or 4,
  // Qt, Gecko, the AT-SPI bridge or client libraries. Without one it cannot show a tree however
  // it is started.
  bool accessible_toolkit = false;
};
// From the text of /proc/<pid>/maps.
ToolkitLoad toolkit_load_of(std::string_view maps);
// From the process itself; none when its map cannot be read (another user's process).
std::optional<ToolkitLoad> toolkit_load(std::int64_t pid);

// Java's accessibility bridge is off unless a Java runtime is told to load it. A launched app
// gets it only where its runtime is known to have it: the runtime that `program` (the launched
// executable, followed through its links) belongs to carries the bridge's library, and the
// bridge's classes are installed. Elsewhere the runtime would fail to start the app at all.
// NRV_AGENT_DESKTOP_JAVA_BRIDGE names the bridge's jar instead (tests).
std::filesystem::path java_bridge_jar();
bool java_bridge_installed(const std::filesystem::path& java_home);
// The Java runtime folder of an executable: the folder above its bin/ when it is a Java
// launcher ("java"); none otherwise.
std::optional<std::filesystem::path> java_home_of(const std::filesystem::path& program);
// The Java launchers a launcher script (a text file that begins with "#!") names, as its text
// tells them: "java" (found on PATH) or a full path ending in "/java". None when `text` is not a
// script, or when it names a Java launcher through a variable or a path of its own ("$JAVA_HOME/
// bin/java", "jre/bin/java"): which runtime that starts cannot be told, and a runtime without the
// bridge fails to start an app told to load it. Empty when it names none.
std::optional<std::vector<std::string>> java_launchers_of_script(std::string_view text);
// JAVA_TOOL_OPTIONS for a launched Java app: `current` (the person's own) with the options that
// load the bridge after it.
std::string with_java_accessibility(std::string_view current);

// Why a window whose app is not on the accessibility bus shows no tree, and what helps, as one
// text: a toolkit without accessibility (Tk, or a process that loaded no accessibility bridge at
// all), a GTK 2 app started without its accessibility modules, GTK 2 without them installed, a
// Java app started without its bridge, or (what cannot be told apart) an app started before
// assistive technologies were on. Opening the app again is advised only where that gives a tree.
struct NoTreeReason {
  std::string message;
  bool reopening_helps = false;
};
NoTreeReason why_no_tree(std::uint64_t window_id, std::string_view title,
                         const std::optional<ToolkitLoad>& load, bool gtk2_modules_installed);
std::string why_app_not_on_bus(std::uint64_t window_id, std::string_view title,
                               const std::optional<ToolkitLoad>& load, bool gtk2_modules_installed);

}  // namespace nrv::desktop
