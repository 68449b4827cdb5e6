#pragma once

// Which installed app a name means. A person names an app as its menu shows it ("Mousepad"), by
// what it is ("Text Editor"), or by the start of its name ("Firefox" for "Firefox ESR"); the
// entry chosen is the one that answers best, and an app's own settings dialog never comes before
// the app itself.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nrv::desktop {

// What a desktop entry says of itself, as read from its file.
struct AppEntry {
  std::string id;                          // "org.xfce.mousepad.desktop"
  std::vector<std::string> names;          // Name, plain and localised
  std::vector<std::string> generic_names;  // GenericName, plain and localised
  std::vector<std::string> keywords;
  std::vector<std::string> categories;
  std::string program;  // the file name of the program its Exec line starts
  bool shown = true;    // listed in menus (not NoDisplay, not hidden)
  std::string file;     // where it was read from
  std::string startup_wm_class;
  // Its Exec line passes the program more than field codes ("mousepad --preferences").
  bool exec_has_options = false;
  bool terminal = false;  // Terminal=true: it runs inside a terminal window
};

// Whether the entry is a settings or preferences dialog rather than an app.
bool is_settings_entry(const AppEntry& entry);

struct EntryChoice {
  std::optional<std::size_t> chosen;  // index into the entries
  // When nothing was chosen: names of entries that came close (at most five), for the answer.
  std::vector<std::string> close_names;
};

// Matches in this order, each case-insensitively, and takes the first step that answers: the
// desktop entry id (with or without ".desktop"), the exact Name, the exact GenericName or a
// Keyword, then a Name that the wanted words begin or that holds them as whole words, then a
// Categories entry ("Terminal" finds the TerminalEmulator), then the program's name. The last
// three count only when one entry answers. Entries shown in menus that are not settings dialogs
// are matched first; the rest only when none of those answers.
EntryChoice choose_entry(const std::vector<AppEntry>& entries, std::string_view wanted);

// Whether an Exec line's arguments after the program are field codes only ("%U").
bool exec_arguments_are_field_codes(const std::vector<std::string>& arguments);

// What a window says of the app that shows it.
struct WindowFacts {
  std::vector<std::string> app_ids;  // _GTK_APPLICATION_ID, _KDE_NET_WM_DESKTOP_FILE
  std::string wm_instance;
  std::string wm_class;
  std::string executable;  // the file name of the process's program
  // The file of the entry its process was launched from (GIO_LAUNCHED_DESKTOP_FILE), when the
  // launcher started that process itself.
  std::string launched_file;
};

// What kind of app a window's entry makes it, for the approval guard.
enum class AppCategory : std::uint8_t { none, terminal, settings };

struct WindowEntry {
  std::optional<std::size_t> entry;  // index into the entries: the entry that names the window
  AppCategory category = AppCategory::none;
};

// The desktop entry of a window, in this order, each case-insensitively: an entry id the window
// carries, an entry whose StartupWMClass is the window's class or instance, an entry whose id is
// the instance or the class, and the one entry that starts the process's program with no options
// beyond field codes. Where a step finds several, the one the process was launched from wins,
// else the first. The launched entry counts when it agrees with one of these steps, or when none
// finds anything. An entry that starts another entry's program with an option (an app's own
// preferences entry) never decides. The category: TerminalEmulator, or Terminal=true on the
// entry found or the one launched, makes a terminal; Settings, DesktopSettings,
// HardwareSettings, X-XFCE-SettingsDialog or Security a settings app.
WindowEntry entry_of_window(const std::vector<AppEntry>& entries, const WindowFacts& window);

// The category an entry gives the windows it names.
AppCategory category_of_entry(const AppEntry& entry);

}  // namespace nrv::desktop
