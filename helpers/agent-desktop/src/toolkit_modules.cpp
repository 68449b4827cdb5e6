/*
 * Reads a process's /proc memory map to tell which toolkit and accessibility libraries it loaded,
 * builds the environment values (GTK_MODULES, JAVA_TOOL_OPTIONS) that make a launched GTK 2 or
 * Java app load its accessibility support, and turns what was found into the message for a window
 * that shows no element tree. toolkit_load reads the map and hands its text to toolkit_load_of.
 * The resulting ToolkitLoad feeds why_no_tree, together with the result of
 * gtk2_accessibility_installed over gtk2_module_folders. java_home_of, java_launchers_of_script
 * and java_bridge_installed tell whether a runtime carries the bridge before
 * with_java_accessibility's options are added. The NRV_AGENT_DESKTOP_* environment variables
 * replace the locations that are otherwise searched.
 */
#include "toolkit_modules.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

namespace nrv::desktop {

namespace {

#ifndef NRV_LIBRARY_ARCHITECTURE
// When the build gives no library architecture, this is empty and gtk2_module_folders leaves out
// the /usr/lib/<architecture> folder.
#define NRV_LIBRARY_ARCHITECTURE ""
#endif

// Drops empty items, so "a::b:" gives {"a", "b"} and an empty text gives none. The loop runs while
// start <= size so that the item after the last separator is taken: find returns npos there and
// min clamps it to the size.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = std::min(text.find(separator, start), text.size());
    if (end > start) {
      items.emplace_back(text.substr(start, end - start));
    }
    start = end + 1;
  }
  return items;
}

// The error_code overload keeps a missing or unreadable path from throwing, and any error reads as
// not a file.
bool is_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

// Whether a line of the map names a file with this ending.
bool maps_a_file_ending(std::string_view maps, std::string_view ending) {
  std::size_t at = 0;
  while (at < maps.size()) {
    const auto end = std::min(maps.find('\n', at), maps.size());
    const std::string_view line = maps.substr(at, end - at);
    // Only a line that ends exactly so counts, and a line without a '/' carries no file path and
    // is passed over.
    if (line.ends_with(ending) && line.find('/') != std::string_view::npos) {
      return true;
    }
    at = end + 1;
  }
  return false;
}

// A substring search rather than an ending, so versioned names such as libgtk-x11-2.0.so.0 count
// as well.
bool maps_gtk2(std::string_view maps) {
  return maps.find("/libgtk-x11-2.0.so") != std::string_view::npos;
}

// Libraries that put a process on the accessibility bus, or toolkits that carry such a bridge
// built in (GTK 3 links the bridge, GTK 4 and Qt carry their own, Gecko its own).
constexpr std::array<std::string_view, 8> kAccessibleLibraries = {
    "/libatk-bridge-2.0.so", "/gtk-2.0/modules/libatk-bridge.so",
    "/libgtk-3.so",          "/libgtk-4.so",
    "/libQt5Gui.so",         "/libQt6Gui.so",
    "/libatspi.so",          "/libxul.so"};

// The file each line of the map names.
template <typename Each>
void each_mapped_file(std::string_view maps, Each&& each) {
  // In a maps line the path starts at the first '/', after the address, permission, offset, device
  // and inode columns. Lines without one are skipped.
  std::size_t at = 0;
  while (at < maps.size()) {
    const auto end = std::min(maps.find('\n', at), maps.size());
    const std::string_view line = maps.substr(at, end - at);
    if (const auto slash = line.find('/'); slash != std::string_view::npos) {
      each(line.substr(slash));
    }
    at = end + 1;
  }
}

// The Java bridge's options: the bridge's class, and its jar where the runtime looks for it.
constexpr std::string_view kJavaBridgeClass =
    "-Djavax.accessibility.assistive_technologies=org.GNOME.Accessibility.AtkWrapper";

}  // namespace

std::string with_gtk2_accessibility(std::string_view current) {
  // split drops empty items, so "::gail" becomes "gail:atk-bridge".
  std::vector<std::string> modules = split(current, ':');
  for (const char* wanted : {"gail", "atk-bridge"}) {
    if (std::find(modules.begin(), modules.end(), wanted) == modules.end()) {
      modules.emplace_back(wanted);
    }
  }
  std::string joined;
  for (const auto& module : modules) {
    // The first module goes in bare, and every later one goes after a colon.
    joined += joined.empty() ? module : ":" + module;
  }
  return joined;
}

std::vector<std::filesystem::path> gtk2_module_folders() {
  // A set, non-empty override is the only folder returned, with none of the defaults after it.
  if (const char* only = std::getenv("NRV_AGENT_DESKTOP_GTK2_MODULES"); only && *only) {
    return {only};
  }
  std::vector<std::filesystem::path> folders;
  // Each GTK_PATH entry adds its modules subfolder ahead of the system folders. An unset GTK_PATH
  // adds none.
  if (const char* gtk_path = std::getenv("GTK_PATH")) {
    for (const auto& folder : split(gtk_path, ':')) {
      folders.push_back(std::filesystem::path(folder) / "modules");
    }
  }
  const std::string_view architecture = NRV_LIBRARY_ARCHITECTURE;
  if (!architecture.empty()) {
    folders.push_back(std::filesystem::path("/usr/lib") / architecture / "gtk-2.0/modules");
  }
  // Folders that do not exist do no harm, since gtk2_accessibility_installed only tests for the
  // files.
  folders.emplace_back("/usr/lib64/gtk-2.0/modules");
  folders.emplace_back("/usr/lib/gtk-2.0/modules");
  return folders;
}

bool gtk2_accessibility_installed(const std::vector<std::filesystem::path>& folders) {
  for (const auto& folder : folders) {
    // Both modules must sit in the same folder: gail in one folder and atk-bridge in another does
    // not count.
    if (is_file(folder / "libgail.so") && is_file(folder / "libatk-bridge.so")) {
      return true;
    }
  }
  return false;
}

ToolkitLoad toolkit_load_of(std::string_view maps) {
  ToolkitLoad load;
  load.gtk2 = maps_gtk2(maps);
  // The bridge is looked for only in a GTK 2 process, so gtk2_bridge is never true without gtk2.
  load.gtk2_bridge = load.gtk2 && maps_a_file_ending(maps, "/gtk-2.0/modules/libatk-bridge.so");
  each_mapped_file(maps, [&load](std::string_view file) {
    if (file.find("/libtk8.") != std::string_view::npos ||
        file.find("/libtk9.") != std::string_view::npos) {
      load.tk = true;
    }
    // <runtime>/lib/server/libjvm.so
    if (file.ends_with("/libjvm.so")) {
      // Three parent_path steps climb from libjvm.so past server and lib:
      // /usr/lib/jvm/x/lib/server/libjvm.so gives /usr/lib/jvm/x. A later libjvm.so line
      // overwrites an earlier one.
      load.java_home = std::filesystem::path(file).parent_path().parent_path().parent_path();
    }
    if (file.ends_with("/libatk-wrapper.so")) {
      load.java_bridge = true;
    }
    // These are substring matches, so versioned names such as libgtk-3.so.0 count too, and any one
    // of the eight libraries is enough.
    for (const std::string_view library : kAccessibleLibraries) {
      if (file.find(library) != std::string_view::npos) {
        load.accessible_toolkit = true;
      }
    }
  });
  return load;
}

std::filesystem::path java_bridge_jar() {
  // A set, non-empty NRV_AGENT_DESKTOP_JAVA_BRIDGE wins over the packaged jar path.
  if (const char* given = std::getenv("NRV_AGENT_DESKTOP_JAVA_BRIDGE"); given && *given) {
    return given;
  }
  return "/usr/share/java/java-atk-wrapper.jar";
}

bool java_bridge_installed(const std::filesystem::path& java_home) {
  // Needs both the jar and the native library inside this runtime's lib folder; either one alone
  // gives false.
  return is_file(java_bridge_jar()) && is_file(java_home / "lib" / "libatk-wrapper.so");
}

std::optional<std::filesystem::path> java_home_of(const std::filesystem::path& program) {
  std::error_code error;
  // canonical follows links, so a link is judged by the file it points to. A path that does not
  // exist sets the error and gives none.
  const auto real = std::filesystem::canonical(program, error);
  // Only a file named java inside a folder named bin counts, so /opt/jdk/bin/java gives /opt/jdk.
  if (error || real.filename() != "java" || real.parent_path().filename() != "bin") {
    return std::nullopt;
  }
  return real.parent_path().parent_path();
}

std::optional<std::vector<std::string>> java_launchers_of_script(std::string_view text) {
  if (!text.starts_with("#!")) {
    return std::nullopt;
  }
  // Words as the shell splits them, near enough: an assignment's value is a word of its own.
  static constexpr std::string_view kBetweenWords = " \t\r\n\"'`;|&()=<>";
  std::vector<std::string> launchers;
  std::size_t start = 0;
  // Each pass takes the next run of characters between separators. Since '=' and quotes separate
  // words, JAVA=/usr/bin/java yields the word /usr/bin/java.
  while ((start = text.find_first_not_of(kBetweenWords, start)) != std::string_view::npos) {
    const auto end = std::min(text.find_first_of(kBetweenWords, start), text.size());
    const std::string_view word = text.substr(start, end - start);
    start = end;
    // A word counts as a launcher only when it is bare "java" or ends in "/java"; every other word
    // is passed over.
    if (word != "java" && !word.ends_with("/java")) {
      continue;
    }
    // A path must be absolute and free of '$'. Otherwise the whole script gives none, as
    // $JAVA_HOME/bin/java or jre/bin/java would.
    if (word != "java" && (!word.starts_with('/') || word.find('$') != std::string_view::npos)) {
      return std::nullopt;
    }
    // Each launcher is listed once, in the order it is first met.
    if (std::find(launchers.begin(), launchers.end(), word) == launchers.end()) {
      launchers.emplace_back(word);
    }
  }
  // A script that names no Java gives an empty list, which is not the same as none.
  return launchers;
}

std::string with_java_accessibility(std::string_view current) {
  std::string options(current);
  for (const std::string& wanted :
       {std::string(kJavaBridgeClass), "-Xbootclasspath/a:" + java_bridge_jar().string()}) {
    // Each option is added only when its text is not already in current, so a second call gives
    // the same result. Options are joined by single spaces.
    if (options.find(wanted) == std::string::npos) {
      options += options.empty() ? wanted : " " + wanted;
    }
  }
  return options;
}

std::optional<ToolkitLoad> toolkit_load(std::int64_t pid) {
  // Opening fails when the process has already gone, and that gives none.
  std::ifstream file(fmt::format("/proc/{}/maps", pid));
  if (!file) {
    return std::nullopt;
  }
  std::ostringstream text;
  text << file.rdbuf();
  if (text.str().empty()) {
    return std::nullopt;  // a process of another user shows an empty map
  }
  return toolkit_load_of(text.str());
}

NoTreeReason why_no_tree(std::uint64_t window_id, std::string_view title,
                         const std::optional<ToolkitLoad>& load, bool gtk2_modules_installed) {
  const std::string window =
      fmt::format("The window w-{} (\"{}\") shows no element tree", window_id, title);
  // The checks run in order and the first that fits decides: GTK 2 without its bridge, then Java
  // without its bridge, then no accessible toolkit. An unknown load (none) falls straight to the
  // last, undecidable case.
  if (load && load->gtk2 && !load->gtk2_bridge) {
    // reopening_helps is false where the modules are absent, because opening the app again cannot
    // load what is not installed.
    if (!gtk2_modules_installed) {
      return {window +
                  ": its app is built with GTK 2, whose accessibility modules are not installed "
                  "on this computer (the Debian packages libgail-common and libatk-adaptor), so "
                  "it cannot show one. Read it from its picture and act on points.",
              false};
    }
    return {window +
                ": its app is built with GTK 2, which shows its tree only when started with its "
                "accessibility modules, and it was started without them. Close it and open it "
                "again with open_app, which starts it with them; until then, read it from its "
                "picture.",
            true};
  }
  // java_home is set only for a process that mapped libjvm.so.
  if (load && load->java_home && !load->java_bridge) {
    if (!java_bridge_installed(*load->java_home)) {
      return {window +
                  ": its app runs on Java, whose accessibility bridge is not installed for its "
                  "Java runtime (the Debian packages libatk-wrapper-java and "
                  "libatk-wrapper-java-jni), so it cannot show one. Read it from its picture and "
                  "act on points.",
              false};
    }
    return {window +
                ": its app runs on Java, which shows its tree only when started with its "
                "accessibility bridge, and it was started without it. Close it and open it again "
                "with open_app, which starts Java apps with it; until then, read it from its "
                "picture.",
            true};
  }
  if (load && !load->accessible_toolkit) {
    // Tk changes only the wording: both cases answer that reopening does not help.
    const std::string what = load->tk ? "its app is built with Tk, a toolkit that offers no "
                                        "accessibility at all"
                                      : "its app loaded no accessibility bridge: its toolkit "
                                        "offers none";
    return {window + ": " + what +
                ", so it shows no tree however it is started. Work from its picture and act on "
                "points.",
            false};
  }
  // Reached when the load is unknown, or when it shows an accessible toolkit and no missing GTK 2
  // or Java bridge.
  return {window +
              ": its app is not on the accessibility bus, most likely because it was started "
              "before assistive technologies were on. Read it from its picture, or close it and "
              "open it again with open_app.",
          true};
}

std::string why_app_not_on_bus(std::uint64_t window_id, std::string_view title,
                               const std::optional<ToolkitLoad>& load,
                               bool gtk2_modules_installed) {
  // Only the message, with reopening_helps left out.
  return why_no_tree(window_id, title, load, gtk2_modules_installed).message;
}

}  // namespace nrv::desktop
