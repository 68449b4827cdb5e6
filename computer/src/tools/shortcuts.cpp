/*
 * Normalizes a key and its modifiers to one fixed form and looks the pair up in a table of
 * forbidden system shortcuts, turning a matched label into a refusal sentence. Other functions
 * split a "+"-joined combination into trimmed, lower-cased parts, find its last key, and tell
 * whether it presses Enter or Space, uses a Control-like modifier, or puts text into the focused
 * field by typing or pasting. The presses_* helpers add further accepted names to each of these
 * checks.
 */
#include "nrv/computer/shortcuts.hpp"

#include <array>
#include <utility>
#include <vector>

#include "nrv/base/key_names.hpp"
#include "nrv/computer/regex.hpp"
#include "nrv/computer/unicode_text.hpp"

namespace nrv {
namespace {

// Only keys of this form can be forbidden.
const Regex& key_pattern() {
  // Compiled once, on the first call, and shared after that. It accepts one letter or digit, or
  // one of the named keys, with function keys limited to f1 through f12.
  static const Regex pattern = compile_builtin_regex(
      "^[a-z0-9]$|^(return|enter|tab|escape|esc|space|delete|backspace|forwarddelete|home|end|"
      "pageup|pagedown|up|down|left|right|f([1-9]|1[0-2])|minus|equal|plus|comma|period|slash|"
      "backslash|semicolon|apostrophe|bracketleft|bracketright|grave|eject|power)$",
      "key pattern");
  return pattern;
}

// A one-character punctuation key is renamed here so the pattern and the table see it by name,
// e.g. "-" becomes "minus".
constexpr std::array<std::pair<char, std::string_view>, 12> kPunctuationNames{{
    {'\'', "apostrophe"},
    {'+', "plus"},
    {',', "comma"},
    {'-', "minus"},
    {'.', "period"},
    {'/', "slash"},
    {';', "semicolon"},
    {'=', "equal"},
    {'[', "bracketleft"},
    {'\\', "backslash"},
    {']', "bracketright"},
    {'`', "grave"},
}};

// An empty modifiers text means the key pressed alone, as for the bare power key.
struct ShortcutRule {
  std::string_view modifiers;  // canonical modifiers in their fixed order, joined with "+"
  std::string_view key;
  std::string_view label;
};

// Compared by exact text with the combination built in forbidden_shortcut, so each entry's
// modifiers must follow the order of kCanonicalModifiers: "ctrl+option+cmd", never
// "cmd+ctrl+option".
constexpr std::array<ShortcutRule, 16> kForbiddenShortcuts{{
    {"ctrl+cmd", "q", "lock-screen"},
    {"ctrl+cmd", "eject", "restart"},
    {"ctrl+cmd", "power", "restart"},
    {"shift+cmd", "q", "log-out"},
    {"shift+cmd", "delete", "empty-trash"},
    {"option+cmd", "eject", "sleep"},
    {"option+cmd", "power", "sleep"},
    {"option+cmd", "delete", "delete-immediately"},
    {"option+cmd", "escape", "force-quit-dialog"},
    {"ctrl+option", "forwarddelete", "secure-attention"},
    {"ctrl+option", "delete", "secure-attention"},
    {"ctrl+option+cmd", "eject", "shut-down"},
    {"ctrl+option+cmd", "power", "shut-down"},
    {"option+shift+cmd", "q", "log-out"},
    {"option+shift+cmd", "delete", "empty-trash"},
    {"", "power", "sleep"},
}};

constexpr std::array<std::string_view, 4> kCanonicalModifiers{"ctrl", "option", "shift", "cmd"};

struct ModifierName {
  std::string_view item;
  std::string_view modifier;
};

// Looked up after trimming and lower-casing, so "Alt" and " ⌥ " both give "option".
constexpr std::array<ModifierName, 14> kModifierNames{{
    {"cmd", "cmd"},
    {"command", "cmd"},
    {"meta", "cmd"},
    {"super", "cmd"},
    {"⌘", "cmd"},
    {"option", "option"},
    {"alt", "option"},
    {"opt", "option"},
    {"⌥", "option"},
    {"ctrl", "ctrl"},
    {"control", "ctrl"},
    {"⌃", "ctrl"},
    {"shift", "shift"},
    {"⇧", "shift"},
}};

// C0 controls, DEL and the C1 range.
bool is_control_char(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

// Modifiers are compared verbatim with the canonical names, so callers pass canonical names;
// duplicates count once. Example: key "Backspace" with {"cmd", "option"} becomes "delete" and
// "option+cmd", which gives "delete-immediately".
std::optional<std::string_view> forbidden_shortcut(std::optional<std::string_view> key,
                                                   std::span<const std::string_view> modifiers) {
  if (!key) {
    return std::nullopt;
  }
  const std::string_view trimmed = trim_unicode(*key);
  std::string name;
  // Only a one-byte key can be in the punctuation table; a multi-byte symbol is longer than one.
  if (trimmed.size() == 1) {
    for (const auto& [character, punctuation_name] : kPunctuationNames) {
      if (trimmed.front() == character) {
        name = punctuation_name;
      }
    }
  }
  if (name.empty()) {
    name = unicode_lower(trimmed);
  }
  // A key the engine could not judge goes on to the table, which only knows plain keys anyway.
  if (key_pattern().match_whole(name) == SearchResult::no_match) {
    return std::nullopt;
  }
  // The aliases are folded after the pattern check, so the table needs only "escape" and "delete".
  if (name == "esc") {
    name = "escape";
  } else if (name == "backspace") {
    name = "delete";
  }

  std::string combination;
  for (std::string_view canonical : kCanonicalModifiers) {
    bool present = false;
    for (std::string_view modifier : modifiers) {
      present = present || modifier == canonical;
    }
    if (present) {
      if (!combination.empty()) {
        combination.push_back('+');
      }
      combination += canonical;
    }
  }
  for (const ShortcutRule& rule : kForbiddenShortcuts) {
    if (rule.modifiers == combination && rule.key == name) {
      return rule.label;
    }
  }
  return std::nullopt;
}

// Example: "log-out" gives "That shortcut would log out, which employees never do."
std::string shortcut_refusal(std::string_view label) {
  std::string words(label);
  for (char& c : words) {
    if (c == '-') {
      c = ' ';
    }
  }
  return "That shortcut would " + words + ", which employees never do.";
}

std::optional<std::string_view> canonical_modifier(std::string_view item) {
  const std::string lower = unicode_lower(trim_unicode(item));
  for (const ModifierName& entry : kModifierNames) {
    if (entry.item == lower) {
      return entry.modifier;
    }
  }
  return std::nullopt;
}

// There is always at least one part, even for empty text. "Ctrl + Shift+v" gives {"ctrl", "shift",
// "v"}, and "ctrl++" gives {"ctrl", "", ""}.
std::vector<std::string> key_combo_parts(std::string_view combo) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = combo.find('+', start);
    parts.push_back(unicode_lower(trim_unicode(combo.substr(start, plus - start))));
    if (plus == std::string_view::npos) {
      return parts;
    }
    start = plus + 1;
  }
}

// Examples: "ctrl++" gives "+", "ctrl+ " gives "space", and "Shift+A" gives "a".
std::string last_key_of_combo(std::string_view combo) {
  if (combo.empty()) {
    return "";
  }
  const std::size_t plus = combo.rfind('+');
  const std::string_view part = plus == std::string_view::npos ? combo : combo.substr(plus + 1);
  if (part.empty()) {
    return "+";  // the text ends with "+": the plus key itself
  }
  const std::string_view trimmed = trim_unicode(part);
  if (trimmed.empty()) {
    return "space";
  }
  return unicode_lower(trimmed);
}

bool is_enter_key(std::string_view combo) {
  // Every name the desktop presses as Return or the keypad's Enter ("kp_enter" too), and the
  // names other engines give Enter.
  const std::string key = last_key_of_combo(combo);
  return key == "enter" || key == "return" || key == "numpadenter" || presses_enter(key);
}

bool is_enter_or_space(std::string_view combo) {
  if (is_enter_key(combo)) {
    return true;
  }
  const std::string key = last_key_of_combo(combo);
  return key == "space" || key == "spacebar" || presses_space(key);
}

bool is_control_modifier(std::string_view item) {
  const std::string lower = unicode_lower(trim_unicode(item));
  return lower == "ctrl" || lower == "control" || lower == "meta" || lower == "cmd" ||
         lower == "command" || presses_control(lower);
}

namespace {

// Control+v and Meta+v (Shift allowed: the terminal's and the plain-text paste) and Shift+Insert
// put the clipboard's text into the focused field, which is typing by another road. Every name
// pressed as Control counts ("super+v" pastes here).
bool combo_pastes(const std::vector<std::string>& modifiers, std::string_view key) {
  bool control_or_meta = false;
  bool shift = false;
  // A modifier that is neither Control-like nor Shift, such as "alt", rules out a paste.
  for (const std::string& modifier : modifiers) {
    if (is_control_modifier(modifier)) {
      control_or_meta = true;
    } else if (modifier == "shift") {
      shift = true;
    } else {
      return false;
    }
  }
  // Shift+Insert counts only without Control; Control+V counts with or without Shift.
  return (key == "v" && control_or_meta) || (key == "insert" && shift && !control_or_meta);
}

}  // namespace

bool combo_types_text(std::string_view combo) {
  static constexpr std::array<std::string_view, 9> kCommandModifiers{
      "cmd", "win", "alt", "meta", "ctrl", "super", "option", "command", "control"};
  // The last part is the key and is dropped here; it is read again through last_key_of_combo so
  // that "+" and blank keys get their names. Empty parts are erased, so "ctrl++" leaves only
  // {"ctrl"}.
  std::vector<std::string> modifiers = key_combo_parts(combo);
  modifiers.pop_back();  // the key
  std::erase_if(modifiers, [](const std::string& modifier) { return modifier.empty(); });
  const std::string key = last_key_of_combo(combo);
  if (combo_pastes(modifiers, key)) {
    return true;
  }
  // Shift alone lets text through; any command modifier means the combination runs a command
  // instead.
  for (const std::string& modifier : modifiers) {
    // Every name pressed as Control or Alt gives a command ("opt+v" is alt+v here).
    if (presses_control(modifier) || presses_alt(modifier)) {
      return false;
    }
    for (std::string_view command : kCommandModifiers) {
      if (modifier == command) {
        return false;
      }
    }
  }
  if (key == "space" || key == "spacebar") {
    return true;
  }
  if (key.empty()) {
    return false;
  }
  // The key types only when it is exactly one non-control code point. Example: "shift+a" gives
  // true, while "tab" and "f5" give false.
  const Utf8Char first = decode_utf8(key, 0);
  return first.length == key.size() && !is_control_char(first.code);
}

}  // namespace nrv
