#pragma once

// Which installed app a name means. A person names an app as its menu shows it ("Mousepad"), by
// what it is ("Text Editor"), or by the start of its name ("Firefox" for "Firefox ESR"); the
// entry chosen is the one that answers best, and an app's own settings dialog never comes before
// the app itself.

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

}  // namespace nrv::desktop
