/*
 * Reads installed desktop entries through GIO and gathers facts about a window's process from
 * /proc, then lets entry_of_window pick the entry that names the window. AppNamer::identify drives
 * this: it reads the process's program and launching entry file, and loads every installed entry
 * once through the Entries cache. When the launched entry lies outside that list, it is appended
 * to a copy. identify then builds an AppIdentity from the entry found, falling back to the window
 * class or the process name. read_app_entry turns one GDesktopAppInfo into the plain AppEntry that
 * the matching code works on.
 */
#include "app_names.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>

#include <fmt/format.h>

#include "glib_handles.hpp"
#include "nrv/base/text.hpp"

namespace nrv::desktop {

namespace {

// Lets GIO getters that may return null feed a std::string.
std::string text_or_empty(const char* text) { return text != nullptr ? text : ""; }

// Splits a semicolon list, dropping empty items and accepting null: "Utility;TextEditor;" gives
// Utility and TextEditor.
std::vector<std::string> split_list(const char* text) {
  std::vector<std::string> items;
  std::string item;
  for (const char* c = text; c != nullptr && *c != '\0'; ++c) {
    if (*c == ';') {
      if (!item.empty()) {
        items.push_back(std::move(item));
        item.clear();
      }
    } else {
      item.push_back(*c);
    }
  }
  if (!item.empty()) {
    items.push_back(std::move(item));
  }
  return items;
}

// The desktop entry a launcher named in the process's environment (GIO's launchers set it),
// when the launcher started this process itself: every child inherits the variable, and an app
// started from a launched terminal is not the terminal.
std::string launched_desktop_file(std::int64_t pid) {
  // Entries in environ are NUL-separated; a file that cannot be read yields empty text and so an
  // empty result.
  std::ifstream in(fmt::format("/proc/{}/environ", pid), std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  constexpr std::string_view kFileKey = "GIO_LAUNCHED_DESKTOP_FILE=";
  constexpr std::string_view kPidKey = "GIO_LAUNCHED_DESKTOP_FILE_PID=";
  std::string file;
  std::string launched_pid;
  std::size_t at = 0;
  while (at < all.size()) {
    // The last entry may lack a closing NUL, where find gives npos and the size bounds it.
    const std::size_t end = std::min(all.find('\0', at), all.size());
    const std::string_view entry(all.data() + at, end - at);
    if (entry.starts_with(kFileKey)) {
      file = std::string(entry.substr(kFileKey.size()));
    } else if (entry.starts_with(kPidKey)) {
      launched_pid = std::string(entry.substr(kPidKey.size()));
    }
    at = end + 1;
  }
  // Only the process whose own pid the launcher recorded gets the file: with FILE_PID=4242,
  // process 4242 gets it, while a child 4300 that inherited both variables gets an empty string.
  return launched_pid == std::to_string(pid) ? file : std::string();
}

// The file name of the program the process runs; its kernel name where the program cannot be
// read (another user's process).
std::string executable_of(std::int64_t pid) {
  std::error_code error;
  // Failure is reported through error rather than thrown.
  const auto target = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), error);
  if (!error && !target.empty()) {
    std::string name = target.filename().string();
    // A program replaced since it started reads "name (deleted)".
    constexpr std::string_view kDeleted = " (deleted)";
    if (name.ends_with(kDeleted)) {
      name.resize(name.size() - kDeleted.size());
    }
    return name;
  }
  // Falls back to the comm name the kernel keeps, which it limits to 15 characters.
  return process_name(pid);
}

bool same_text(const std::string& a, const std::string& b) {
  return ascii_lower(a) == ascii_lower(b);
}

}  // namespace

AppEntry read_app_entry(GDesktopAppInfo* info) {
  auto* app = G_APP_INFO(info);
  AppEntry entry;
  entry.id = text_or_empty(g_app_info_get_id(app));
  for (const char* key : {"Name", "GenericName"}) {
    // The localised value goes first, so names.front() is the name in the current locale when
    // there is one; the plain value is added too, even when it is equal.
    auto& into = std::string_view(key) == "Name" ? entry.names : entry.generic_names;
    GCharPtr localised(g_desktop_app_info_get_locale_string(info, key));
    GCharPtr plain(g_desktop_app_info_get_string(info, key));
    for (const char* text : {localised.get(), plain.get()}) {
      if (text != nullptr && *text != '\0') {
        into.emplace_back(text);
      }
    }
  }
  if (const char* const* keywords = g_desktop_app_info_get_keywords(info)) {
    for (const char* const* word = keywords; *word != nullptr; ++word) {
      entry.keywords.emplace_back(*word);
    }
  }
  entry.categories = split_list(g_desktop_app_info_get_categories(info));
  const std::string executable = text_or_empty(g_app_info_get_executable(app));
  // Only the file name is kept, so "/usr/bin/mousepad" gives "mousepad", the same form
  // executable_of gives for a process.
  entry.program =
      executable.empty() ? std::string() : std::filesystem::path(executable).filename().string();
  entry.shown = g_app_info_should_show(app) != FALSE;
  entry.file = text_or_empty(g_desktop_app_info_get_filename(info));
  entry.startup_wm_class = text_or_empty(g_desktop_app_info_get_startup_wm_class(info));
  entry.terminal = g_desktop_app_info_get_boolean(info, "Terminal") != FALSE;
  // An Exec line that does not parse is no plain start of its program either.
  entry.exec_has_options = true;
  if (const char* line = g_app_info_get_commandline(app); line != nullptr) {
    int count = 0;
    gchar** words = nullptr;
    if (g_shell_parse_argv(line, &count, &words, nullptr) != FALSE) {
      std::vector<std::string> arguments;
      // Index 0 is the program itself; only the arguments after it are judged.
      for (int i = 1; i < count; ++i) {
        arguments.emplace_back(words[i]);
      }
      entry.exec_has_options = !exec_arguments_are_field_codes(arguments);
      // words is freed only in the branch where parsing succeeded and filled it.
      g_strfreev(words);
    }
  }
  return entry;
}

// Case-insensitive, against the main name and each other name.
bool names_app(const AppIdentity& app, const std::string& wanted) {
  return same_text(app.name, wanted) ||
         std::any_of(app.other_names.begin(), app.other_names.end(),
                     [&](const std::string& name) { return same_text(name, wanted); });
}

std::string category_text(AppCategory category) {
  switch (category) {
    case AppCategory::terminal:
      return "terminal";
    case AppCategory::settings:
      return "settings";
    // none falls through to an empty string.
    case AppCategory::none:
      break;
  }
  return {};
}

// Cache of every installed entry, held by AppNamer through entries_ so that later calls reuse a
// single load.
struct AppNamer::Entries {
  std::vector<AppEntry> all;
  bool loaded = false;

  // Every installed entry, read once: which one names a window can take any of them.
  const std::vector<AppEntry>& list() {
    // loaded is set even when GIO returns nothing, so an empty list is not read again.
    if (!loaded) {
      GObjectListPtr infos(g_app_info_get_all());
      std::vector<GDesktopAppInfo*> sorted;
      for (GList* item = infos.get(); item != nullptr; item = item->next) {
        // App infos that are not desktop entries are skipped, since read_app_entry needs the
        // desktop form.
        if (G_IS_DESKTOP_APP_INFO(item->data)) {
          sorted.push_back(G_DESKTOP_APP_INFO(item->data));
        }
      }
      // In the order of their ids, so that the same window always finds the same entry.
      std::sort(sorted.begin(), sorted.end(), [](GDesktopAppInfo* a, GDesktopAppInfo* b) {
        // An entry without an id sorts as the empty string, ahead of the rest.
        return std::string_view(text_or_empty(g_app_info_get_id(G_APP_INFO(a)))) <
               std::string_view(text_or_empty(g_app_info_get_id(G_APP_INFO(b))));
      });
      for (GDesktopAppInfo* info : sorted) {
        all.push_back(read_app_entry(info));
      }
      loaded = true;
    }
    return all;
  }

  // The launched entry's file, read on its own when it lies outside the installed folders.
  std::optional<AppEntry> outside(const std::string& file) {
    const auto& known = list();
    // The file is compared by exact path text with the file GIO reported for each installed entry.
    if (std::any_of(known.begin(), known.end(),
                    [&](const AppEntry& entry) { return entry.file == file; })) {
      return std::nullopt;
    }
    GObjectPtr<GDesktopAppInfo> info(g_desktop_app_info_new_from_filename(file.c_str()));
    if (!info) {
      return std::nullopt;
    }
    AppEntry entry = read_app_entry(info.get());
    // Setting file to the very text asked for lets the exact file comparison in entry_of_window
    // find this entry.
    entry.file = file;
    return entry;
  }
};

AppNamer::AppNamer() : entries_(std::make_unique<Entries>()) {}
AppNamer::~AppNamer() = default;

// Empty when the process or its comm file is gone.
std::string process_name(std::int64_t pid) {
  std::ifstream in(fmt::format("/proc/{}/comm", pid));
  std::string name;
  std::getline(in, name);
  return name;
}

AppIdentity AppNamer::identify(const WindowInfo& window) {
  WindowFacts facts;
  facts.app_ids = window.app_ids;
  facts.wm_instance = window.wm_instance;
  facts.wm_class = window.wm_class;
  // A missing or non-positive pid leaves executable and launched_file empty, so the steps that use
  // them find nothing.
  if (window.pid && *window.pid > 0) {
    facts.executable = executable_of(*window.pid);
    facts.launched_file = launched_desktop_file(*window.pid);
  }
  const std::vector<AppEntry>* entries = &entries_->list();
  std::vector<AppEntry> with_launched;
  if (!facts.launched_file.empty()) {
    if (auto outside = entries_->outside(facts.launched_file)) {
      // The installed list is copied and the outside entry appended last, so the cached list stays
      // as GIO gave it; indices from entry_of_window then point into with_launched.
      with_launched = *entries;
      with_launched.push_back(std::move(*outside));
      entries = &with_launched;
    }
  }
  const WindowEntry found = entry_of_window(*entries, facts);

  AppIdentity identity;
  identity.category = found.category;
  // An entry without any name gives no name here, though its category is still kept.
  if (found.entry && !(*entries)[*found.entry].names.empty()) {
    const AppEntry& entry = (*entries)[*found.entry];
    identity.name = entry.names.front();
    identity.desktop_id = entry.id;
  } else if (!window.wm_class.empty()) {
    identity.name = window.wm_class;
  } else if (window.pid) {
    identity.name = process_name(*window.pid);
  }
  // Class and instance become extra names only when they do not already name the app: name
  // "Mousepad" with class "Mousepad" and instance "mousepad" adds neither.
  for (const std::string& other : {window.wm_class, window.wm_instance}) {
    if (!other.empty() && !names_app(identity, other)) {
      identity.other_names.push_back(other);
    }
  }
  return identity;
}

}  // namespace nrv::desktop
