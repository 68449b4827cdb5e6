#include "key_table.hpp"
#include "nrv/base/text.hpp"

#include <X11/keysym.h>

#include <algorithm>
#include <map>
#include <string>

#include <fmt/format.h>

namespace nrv::desktop {

namespace {

struct Key {
  std::vector<unsigned long> keysyms;  // more than one for keys typed with shift
};

const std::map<std::string, Key, std::less<>>& key_table() {
  static const std::map<std::string, Key, std::less<>> table = [] {
    std::map<std::string, Key, std::less<>> keys{
        {"shift", {{XK_Shift_L}}},
        {"ctrl", {{XK_Control_L}}},
        {"alt", {{XK_Alt_L}}},
        {"escape", {{XK_Escape}}},
        {"esc", {{XK_Escape}}},
        {"return", {{XK_Return}}},
        {"enter", {{XK_Return}}},
        // The engine's name of the key that deletes backwards.
        {"delete", {{XK_BackSpace}}},
        {"backspace", {{XK_BackSpace}}},
        {"tab", {{XK_Tab}}},
        {"space", {{XK_space}}},
        {"up", {{XK_Up}}},
        {"down", {{XK_Down}}},
        {"left", {{XK_Left}}},
        {"right", {{XK_Right}}},
        {"quote", {{XK_apostrophe}}},
        {"apostrophe", {{XK_apostrophe}}},
        {"leftbracket", {{XK_bracketleft}}},
        {"bracketleft", {{XK_bracketleft}}},
        {"rightbracket", {{XK_bracketright}}},
        {"bracketright", {{XK_bracketright}}},
        {"equal", {{XK_equal}}},
        {"plus", {{XK_Shift_L, XK_equal}}},
        {"minus", {{XK_minus}}},
        {"comma", {{XK_comma}}},
        {"period", {{XK_period}}},
        {"slash", {{XK_slash}}},
        {"backslash", {{XK_backslash}}},
        {"semicolon", {{XK_semicolon}}},
        {"grave", {{XK_grave}}},
        // The navigation keys a person has. "delete" is the engine's backspace, so the key that
        // deletes forwards has a name of its own.
        {"end", {{XK_End}}},
        {"home", {{XK_Home}}},
        {"pageup", {{XK_Page_Up}}},
        {"page_up", {{XK_Page_Up}}},
        {"pagedown", {{XK_Page_Down}}},
        {"page_down", {{XK_Page_Down}}},
        {"insert", {{XK_Insert}}},
        {"forwarddelete", {{XK_Delete}}},
        {"menu", {{XK_Menu}}},
        // The keypad's keys that mean one thing whatever Num Lock says; its digits are the
        // digits' keys.
        {"kp_enter", {{XK_KP_Enter}}},
        {"numpadenter", {{XK_KP_Enter}}},
        {"kp_add", {{XK_KP_Add}}},
        {"numpadadd", {{XK_KP_Add}}},
        {"kp_subtract", {{XK_KP_Subtract}}},
        {"numpadsubtract", {{XK_KP_Subtract}}},
        {"kp_multiply", {{XK_KP_Multiply}}},
        {"numpadmultiply", {{XK_KP_Multiply}}},
        {"kp_divide", {{XK_KP_Divide}}},
        {"numpaddivide", {{XK_KP_Divide}}},
    };
    for (char c = 'a'; c <= 'z'; ++c) {
      keys[std::string(1, c)] = Key{{static_cast<unsigned long>(XK_a + (c - 'a'))}};
    }
    for (char c = '0'; c <= '9'; ++c) {
      keys[std::string(1, c)] = Key{{static_cast<unsigned long>(XK_0 + (c - '0'))}};
    }
    for (int f = 1; f <= 12; ++f) {
      keys[fmt::format("f{}", f)] = Key{{static_cast<unsigned long>(XK_F1 + (f - 1))}};
    }
    return keys;
  }();
  return table;
}

std::string canonical(std::string_view name) {
  const std::string lowered = ascii_lower(name);
  if (lowered == "cmd" || lowered == "meta" || lowered == "super" || lowered == "command" ||
      lowered == "control") {
    return "ctrl";
  }
  if (lowered == "opt" || lowered == "option") {
    return "alt";
  }
  return lowered;
}

HelperError refused(std::string message) {
  return helper_error("KEY_REFUSED", std::move(message),
                      "Press keys this computer knows: letters, digits, F1 to F12, arrows, "
                      "home, end, pageup, pagedown, insert, forwarddelete, menu, the keypad "
                      "(kp_enter, kp_add, kp_subtract, kp_multiply, kp_divide), escape, return, "
                      "delete, tab, space, "
                      "punctuation, with shift, ctrl or alt.");
}

}  // namespace

std::expected<std::vector<unsigned long>, HelperError> parse_key_combination(
    std::string_view text) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = text.find('+', start);
    const std::string_view part =
        text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    if (part.empty()) {
      return std::unexpected(refused(
          fmt::format("\"{}\" is not a key combination: a key name is missing around a +.", text)));
    }
    names.push_back(canonical(part));
    if (plus == std::string_view::npos) {
      break;
    }
    start = plus + 1;
  }
  std::vector<unsigned long> keysyms;
  bool ctrl = false;
  bool alt = false;
  bool function_key = false;
  bool deletes = false;
  for (const auto& name : names) {
    const auto found = key_table().find(name);
    if (found == key_table().end()) {
      return std::unexpected(
          refused(fmt::format("The key \"{}\" is not one this computer can press, so nothing was "
                              "pressed.",
                              name)));
    }
    ctrl = ctrl || name == "ctrl";
    alt = alt || name == "alt";
    const unsigned long last = found->second.keysyms.back();
    function_key = function_key || (last >= XK_F1 && last <= XK_F12);
    deletes = deletes || last == XK_BackSpace || last == XK_Delete;
    for (const auto keysym : found->second.keysyms) {
      if (std::find(keysyms.begin(), keysyms.end(), keysym) == keysyms.end()) {
        keysyms.push_back(keysym);
      }
    }
  }
  // ctrl+alt with a function key switches to a text console; with backspace it can end the X
  // server, and with forward delete it restarts many machines. None is anything an assistant may
  // press.
  if (ctrl && alt && (function_key || deletes)) {
    return std::unexpected(refused(fmt::format(
        "{} switches away from the desktop or ends it, so nothing was pressed.", text)));
  }
  // Modifiers go down first, whatever order they were written in.
  std::stable_partition(keysyms.begin(), keysyms.end(), [](unsigned long keysym) {
    return keysym == XK_Shift_L || keysym == XK_Control_L || keysym == XK_Alt_L;
  });
  return keysyms;
}

}  // namespace nrv::desktop
