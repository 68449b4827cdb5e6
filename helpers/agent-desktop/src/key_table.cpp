#include "key_table.hpp"
#include "nrv/base/key_names.hpp"
#include "nrv/base/text.hpp"

#include <X11/keysym.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

namespace nrv::desktop {

namespace {

// The shared table names keys by their X keysyms; they must be the X headers' own.
static_assert(
    keysyms::kShift == XK_Shift_L && keysyms::kControl == XK_Control_L &&
    keysyms::kAlt == XK_Alt_L && keysyms::kEscape == XK_Escape && keysyms::kReturn == XK_Return &&
    keysyms::kBackSpace == XK_BackSpace && keysyms::kTab == XK_Tab && keysyms::kSpace == XK_space &&
    keysyms::kUp == XK_Up && keysyms::kDown == XK_Down && keysyms::kLeft == XK_Left &&
    keysyms::kRight == XK_Right && keysyms::kApostrophe == XK_apostrophe &&
    keysyms::kBracketLeft == XK_bracketleft && keysyms::kBracketRight == XK_bracketright &&
    keysyms::kEqual == XK_equal && keysyms::kMinus == XK_minus && keysyms::kComma == XK_comma &&
    keysyms::kPeriod == XK_period && keysyms::kSlash == XK_slash &&
    keysyms::kBackslash == XK_backslash && keysyms::kSemicolon == XK_semicolon &&
    keysyms::kGrave == XK_grave && keysyms::kEnd == XK_End && keysyms::kHome == XK_Home &&
    keysyms::kPageUp == XK_Page_Up && keysyms::kPageDown == XK_Page_Down &&
    keysyms::kInsert == XK_Insert && keysyms::kDelete == XK_Delete && keysyms::kMenu == XK_Menu &&
    keysyms::kKeypadEnter == XK_KP_Enter && keysyms::kKeypadAdd == XK_KP_Add &&
    keysyms::kKeypadSubtract == XK_KP_Subtract && keysyms::kKeypadMultiply == XK_KP_Multiply &&
    keysyms::kKeypadDivide == XK_KP_Divide && keysyms::kF1 == XK_F1 && XK_F12 == XK_F1 + 11 &&
    keysyms::kLetterA == XK_a && XK_z == XK_a + 25 && keysyms::kDigit0 == XK_0 && XK_9 == XK_0 + 9);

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
  std::vector<const KeyName*> keys;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = text.find('+', start);
    const std::string_view part =
        text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    if (part.empty()) {
      return std::unexpected(refused(
          fmt::format("\"{}\" is not a key combination: a key name is missing around a +.", text)));
    }
    const KeyName* found = find_key_name(part);
    if (found == nullptr || !found->helper_takes) {
      return std::unexpected(
          refused(fmt::format("The key \"{}\" is not one this computer can press, so nothing was "
                              "pressed.",
                              ascii_lower(part))));
    }
    keys.push_back(found);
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
  for (const KeyName* key : keys) {
    const unsigned long last = key->keysyms.back();
    ctrl = ctrl || last == XK_Control_L;
    alt = alt || last == XK_Alt_L;
    function_key = function_key || (last >= XK_F1 && last <= XK_F12);
    deletes = deletes || last == XK_BackSpace || last == XK_Delete;
    for (const auto keysym : key->keysyms) {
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
