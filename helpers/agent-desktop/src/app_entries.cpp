/*
 * Matches desktop entries against a name a person typed and against the facts a window gives, each
 * through an ordered ladder of tests. choose_entry runs its steps over two groups in turn, menu
 * apps before hidden or settings entries, and takes the first step with an acceptable answer;
 * otherwise it gathers close names for the reply. entry_of_window runs a second ladder that skips
 * entries which start another entry's program with options. The entry the process was launched
 * from then overrides that result when it passes any of those tests. Most comparisons lower ASCII
 * case first, and every result is an index into the caller's vector.
 */
#include "app_entries.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "nrv/base/text.hpp"

namespace nrv::desktop {

namespace {

// Only spaces are stripped, not tabs or newlines; the result is lowered so that it compares
// directly with a wanted text already in this form.
std::string trimmed_lower(std::string_view text) {
  while (!text.empty() && text.front() == ' ') {
    text.remove_prefix(1);
  }
  while (!text.empty() && text.back() == ' ') {
    text.remove_suffix(1);
  }
  return ascii_lower(text);
}

// Splits on space, hyphen, underscore and dot and drops empty pieces, so "org.xfce--mousepad"
// gives org, xfce, mousepad.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : text) {
    if (c == ' ' || c == '-' || c == '_' || c == '.') {
      if (!word.empty()) {
        words.push_back(std::move(word));
        word.clear();
      }
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) {
    words.push_back(std::move(word));
  }
  return words;
}

// wanted must already be trimmed and lowered; each text is brought to the same form before the
// exact comparison.
bool any_equal(const std::vector<std::string>& texts, const std::string& wanted) {
  return std::any_of(texts.begin(), texts.end(),
                     [&](const std::string& text) { return trimmed_lower(text) == wanted; });
}

// "firefox" begins "Firefox ESR"; "editor" is a whole word of "Text Editor".
bool name_holds(const std::string& name, const std::string& wanted) {
  const std::string lower = trimmed_lower(name);
  // The name must be strictly longer, since an exact name is matched by an earlier step; the
  // prefix is not bound to a word, so "fire" also begins "firefox esr".
  if (lower.starts_with(wanted) && lower.size() > wanted.size()) {
    return true;
  }
  const auto have = words_of(lower);
  const auto want = words_of(wanted);
  // A wanted text made only of separators gives no words, and an empty run would otherwise match
  // at every position.
  if (want.empty()) {
    return false;
  }
  // Looks for the wanted words as a contiguous run: "text editor" against "gnu text editor" has
  // have = [gnu, text, editor] and want = [text, editor], and it matches at at = 1.
  for (std::size_t at = 0; at + want.size() <= have.size(); ++at) {
    if (std::equal(want.begin(), want.end(), have.begin() + static_cast<std::ptrdiff_t>(at))) {
      return true;
    }
  }
  return false;
}

// "Terminal" is the start of the category TerminalEmulator; "Web Browser" is WebBrowser.
bool category_holds(const std::string& category, const std::string& wanted) {
  // wanted arrives lowered, so dropping its spaces turns "web browser" into "webbrowser", which is
  // then checked as the start or the end of the lowered category.
  std::string joined;
  for (const char c : wanted) {
    if (c != ' ') {
      joined.push_back(c);
    }
  }
  const std::string lower = ascii_lower(category);
  // An empty joined text would begin every category, hence the guard.
  return !joined.empty() && (lower.starts_with(joined) || lower.ends_with(joined));
}

using Test = std::function<bool(const AppEntry&)>;

// A test with only_when_unique counts only when exactly one entry passes it; when several do,
// their first names become close names and the search goes on to the next step.
struct Step {
  Test test;
  bool only_when_unique;
};

}  // namespace

// ends_with covers vendor categories such as X-XFCE-SettingsDialog once lowered.
bool is_settings_entry(const AppEntry& entry) {
  return std::any_of(entry.categories.begin(), entry.categories.end(), [](const std::string& c) {
    const std::string lower = ascii_lower(c);
    return lower == "settings" || lower.ends_with("settingsdialog") || lower == "desktopsettings";
  });
}

EntryChoice choose_entry(const std::vector<AppEntry>& entries, std::string_view wanted_text) {
  const std::string wanted = trimmed_lower(wanted_text);
  EntryChoice choice;
  // Blank or all-space input chooses nothing and offers no close names.
  if (wanted.empty()) {
    return choice;
  }
  const std::vector<Step> steps = {
      {[&](const AppEntry& e) {
         const std::string id = ascii_lower(e.id);
         // ".desktop" is eight characters, so the id "org.xfce.mousepad.desktop" also answers
         // "org.xfce.mousepad".
         return id == wanted || (id.ends_with(".desktop") && id.substr(0, id.size() - 8) == wanted);
       },
       false},
      {[&](const AppEntry& e) { return any_equal(e.names, wanted); }, false},
      {[&](const AppEntry& e) {
         return any_equal(e.generic_names, wanted) || any_equal(e.keywords, wanted);
       },
       false},
      {[&](const AppEntry& e) {
         return std::any_of(e.names.begin(), e.names.end(),
                            [&](const std::string& name) { return name_holds(name, wanted); });
       },
       true},
      {[&](const AppEntry& e) {
         return std::any_of(e.categories.begin(), e.categories.end(),
                            [&](const std::string& c) { return category_holds(c, wanted); });
       },
       true},
      {[&](const AppEntry& e) { return !e.program.empty() && ascii_lower(e.program) == wanted; },
       true},
  };
  std::set<std::string> close;
  // Two passes over the same steps: first the entries shown in menus that are not settings, then
  // all the others, so a settings dialog or hidden entry is reached only when no app answers any
  // step.
  for (const bool apps_first : {true, false}) {
    for (const Step& step : steps) {
      std::vector<std::size_t> answering;
      for (std::size_t i = 0; i < entries.size(); ++i) {
        const bool is_app = entries[i].shown && !is_settings_entry(entries[i]);
        if (is_app == apps_first && step.test(entries[i])) {
          answering.push_back(i);
        }
      }
      if (answering.empty()) {
        continue;
      }
      // Steps without the uniqueness rule take the lowest index when several entries answer.
      if (!step.only_when_unique || answering.size() == 1) {
        choice.chosen = answering.front();
        return choice;
      }
      for (const std::size_t i : answering) {
        if (!entries[i].names.empty()) {
          close.insert(entries[i].names.front());
        }
      }
    }
  }
  // Names that share a word with the wanted one come close too.
  const auto wanted_words = words_of(wanted);
  // Hidden entries and entries without a name never become close names here.
  for (const auto& entry : entries) {
    if (!entry.shown || entry.names.empty()) {
      continue;
    }
    for (const auto& word : words_of(trimmed_lower(entry.names.front()))) {
      // Words shorter than three characters on either side are ignored; "calc" against the name
      // word "calculator" counts, since one begins the other.
      const bool shared =
          word.size() >= 3 &&
          std::any_of(wanted_words.begin(), wanted_words.end(), [&](const std::string& w) {
            return w.size() >= 3 && (word.starts_with(w) || w.starts_with(word));
          });
      if (shared) {
        close.insert(entry.names.front());
        break;
      }
    }
  }
  // close is a std::set, so the names kept are free of duplicates and are the alphabetically first
  // five.
  for (const auto& name : close) {
    if (choice.close_names.size() == 5) {
      break;
    }
    choice.close_names.push_back(name);
  }
  return choice;
}

namespace {

// Lowers the id and drops a trailing ".desktop", the form that id matching compares on both sides.
std::string id_without_suffix(const std::string& id) {
  const std::string lower = ascii_lower(id);
  return lower.ends_with(".desktop") ? lower.substr(0, lower.size() - 8) : lower;
}

// The entries that start the program of another entry with options of their own: ways into
// that app ("mousepad --preferences"), never the app itself.
std::vector<bool> variants_of(const std::vector<AppEntry>& entries) {
  // Counted by exact program text. An entry is a variant only if it passes options and at least
  // one other entry starts the same program, so a lone entry with options stays a candidate.
  std::map<std::string, int> starting;
  for (const AppEntry& entry : entries) {
    if (!entry.program.empty()) {
      ++starting[entry.program];
    }
  }
  std::vector<bool> variants;
  variants.reserve(entries.size());
  for (const AppEntry& entry : entries) {
    variants.push_back(entry.exec_has_options && !entry.program.empty() &&
                       starting[entry.program] > 1);
  }
  return variants;
}

}  // namespace

bool exec_arguments_are_field_codes(const std::vector<std::string>& arguments) {
  // Each argument must be exactly '%' plus one listed letter, so "%U" passes while "%%" or
  // "--new-window" does not; an empty list passes.
  static constexpr std::string_view kCodes = "fFuUickdDnNvm";
  return std::all_of(arguments.begin(), arguments.end(), [](const std::string& argument) {
    return argument.size() == 2 && argument[0] == '%' &&
           kCodes.find(argument[1]) != std::string_view::npos;
  });
}

AppCategory category_of_entry(const AppEntry& entry) {
  // Terminal=true wins over every category.
  if (entry.terminal) {
    return AppCategory::terminal;
  }
  bool settings = false;
  for (const std::string& category : entry.categories) {
    const std::string lower = ascii_lower(category);
    // TerminalEmulator returns at once, even after a settings category was seen.
    if (lower == "terminalemulator") {
      return AppCategory::terminal;
    }
    settings = settings || lower == "settings" || lower == "desktopsettings" ||
               lower == "hardwaresettings" || lower == "x-xfce-settingsdialog" ||
               lower == "security";
  }
  return settings ? AppCategory::settings : AppCategory::none;
}

WindowEntry entry_of_window(const std::vector<AppEntry>& entries, const WindowFacts& window) {
  // The window's instance, class and carried ids are lowered once here; the entry's values are
  // lowered inside each test.
  const std::string instance = ascii_lower(window.wm_instance);
  const std::string klass = ascii_lower(window.wm_class);
  std::vector<std::string> app_ids;
  for (const std::string& id : window.app_ids) {
    if (!id.empty()) {
      app_ids.push_back(id_without_suffix(id));
    }
  }
  std::optional<std::size_t> launched;
  // The launched file is compared by exact text, and the first entry with that file is used.
  if (!window.launched_file.empty()) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].file == window.launched_file) {
        launched = i;
        break;
      }
    }
  }
  // True when text is non-empty and is one of the carried ids.
  const auto named_by_words = [](const std::vector<std::string>& words, const std::string& text) {
    return !text.empty() && std::find(words.begin(), words.end(), text) != words.end();
  };
  // Each step in its order of preference among its own tests.
  const std::vector<std::vector<Test>> steps = {
      {[&](const AppEntry& e) { return named_by_words(app_ids, id_without_suffix(e.id)); }},
      {[&](const AppEntry& e) {
         return !klass.empty() && ascii_lower(e.startup_wm_class) == klass;
       },
       [&](const AppEntry& e) {
         return !instance.empty() && ascii_lower(e.startup_wm_class) == instance;
       }},
      {[&](const AppEntry& e) { return !instance.empty() && id_without_suffix(e.id) == instance; },
       [&](const AppEntry& e) { return !klass.empty() && id_without_suffix(e.id) == klass; }},
      {[&](const AppEntry& e) {
        return !window.executable.empty() && !e.exec_has_options && e.program == window.executable;
      }},
  };
  // The executable step, last in the ladder, is the only one that needs a single answer; it
  // compares program names with their case as is.
  const std::size_t executable_step = steps.size() - 1;

  // A variant never becomes the found entry, and a launched variant never overrides the result.
  const std::vector<bool> variants = variants_of(entries);
  WindowEntry found;
  const bool launched_decides = launched && !variants[*launched];
  bool launched_agrees = false;
  // Steps run in order until one finds an entry; within a step its tests run in order, and the
  // first test with any answer gives its lowest index.
  for (std::size_t step = 0; step < steps.size() && !found.entry; ++step) {
    for (const Test& test : steps[step]) {
      std::vector<std::size_t> answering;
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!variants[i] && test(entries[i])) {
          answering.push_back(i);
        }
      }
      if (answering.empty() || (step == executable_step && answering.size() != 1)) {
        continue;
      }
      found.entry = answering.front();
      break;
    }
  }
  // The entry the process was launched from is its app only where the window agrees: a single
  // instance started by a way into it (its preferences) goes on showing its own windows.
  if (launched_decides) {
    // Agreement is checked against every test of every step, including the executable test without
    // its uniqueness rule, so a launched entry that just starts the window's program agrees.
    for (const auto& step : steps) {
      for (const Test& test : step) {
        launched_agrees = launched_agrees || test(entries[*launched]);
      }
    }
  }
  // The launched entry replaces what the steps found when it agrees, and fills in when they found
  // nothing; otherwise the steps' result stands.
  if (launched_decides && (launched_agrees || !found.entry)) {
    found.entry = launched;
  }
  if (found.entry) {
    found.category = category_of_entry(entries[*found.entry]);
  }
  // A launched Terminal=true entry makes the window a terminal even when that entry was not chosen
  // or is a variant.
  if (launched && entries[*launched].terminal) {
    found.category = AppCategory::terminal;
  }
  return found;
}

}  // namespace nrv::desktop
