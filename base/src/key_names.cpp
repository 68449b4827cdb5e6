#include "nrv/base/key_names.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "nrv/base/text.hpp"

namespace nrv {
namespace {

using namespace keysyms;

std::vector<KeyName> build_table() {
  const auto key = [](std::string name, std::vector<unsigned long> syms) {
    return KeyName{.name = std::move(name), .keysyms = std::move(syms)};
  };
  // The engine hands these on as the helper's own name on every desktop.
  const auto renamed = [](std::string name, std::string engine_name,
                          std::vector<unsigned long> syms) {
    return KeyName{
        .name = std::move(name), .keysyms = std::move(syms), .engine_name = std::move(engine_name)};
  };
  // The command and option keys of other desktops are ctrl and alt here. No "super" ever reaches
  // the helper as the Super key: Super+L locks the screen.
  const auto command_alias = [](std::string name, std::string engine_name, unsigned long sym) {
    return KeyName{.name = std::move(name),
                   .keysyms = {sym},
                   .engine_name = std::move(engine_name),
                   .renamed_off_mac_only = true};
  };
  std::vector<KeyName> table{
      key("shift", {kShift}),
      key("ctrl", {kControl}),
      command_alias("control", "ctrl", kControl),
      command_alias("cmd", "ctrl", kControl),
      command_alias("command", "ctrl", kControl),
      command_alias("meta", "ctrl", kControl),
      command_alias("super", "ctrl", kControl),
      key("alt", {kAlt}),
      command_alias("opt", "alt", kAlt),
      command_alias("option", "alt", kAlt),
      key("escape", {kEscape}),
      renamed("esc", "escape", {kEscape}),
      key("return", {kReturn}),
      renamed("enter", "return", {kReturn}),
      // The engine's name of the key that deletes backwards.
      key("delete", {kBackSpace}),
      renamed("backspace", "delete", {kBackSpace}),
      key("tab", {kTab}),
      key("space", {kSpace}),
      key("up", {kUp}),
      key("down", {kDown}),
      key("left", {kLeft}),
      key("right", {kRight}),
      key("quote", {kApostrophe}),
      renamed("apostrophe", "quote", {kApostrophe}),
      key("leftbracket", {kBracketLeft}),
      renamed("bracketleft", "leftbracket", {kBracketLeft}),
      key("rightbracket", {kBracketRight}),
      renamed("bracketright", "rightbracket", {kBracketRight}),
      key("equal", {kEqual}),
      key("plus", {kShift, kEqual}),
      key("minus", {kMinus}),
      // A lone "-" would reach the helper as an option; the engine names it.
      KeyName{.name = "-", .keysyms = {kMinus}, .engine_name = "minus", .helper_takes = false},
      key("comma", {kComma}),
      key("period", {kPeriod}),
      key("slash", {kSlash}),
      key("backslash", {kBackslash}),
      key("semicolon", {kSemicolon}),
      key("grave", {kGrave}),
      // The navigation keys a person has. "delete" is the engine's backspace, so the key that
      // deletes forwards has a name of its own.
      key("end", {kEnd}),
      key("home", {kHome}),
      key("pageup", {kPageUp}),
      key("page_up", {kPageUp}),
      key("pagedown", {kPageDown}),
      key("page_down", {kPageDown}),
      key("insert", {kInsert}),
      key("forwarddelete", {kDelete}),
      key("menu", {kMenu}),
      // The keypad's keys that mean one thing whatever Num Lock says; its digits are the digits'
      // keys.
      key("kp_enter", {kKeypadEnter}),
      key("numpadenter", {kKeypadEnter}),
      key("kp_add", {kKeypadAdd}),
      key("numpadadd", {kKeypadAdd}),
      key("kp_subtract", {kKeypadSubtract}),
      key("numpadsubtract", {kKeypadSubtract}),
      key("kp_multiply", {kKeypadMultiply}),
      key("numpadmultiply", {kKeypadMultiply}),
      key("kp_divide", {kKeypadDivide}),
      key("numpaddivide", {kKeypadDivide}),
  };
  for (char c = 'a'; c <= 'z'; ++c) {
    table.push_back(key(std::string(1, c), {kLetterA + static_cast<unsigned long>(c - 'a')}));
  }
  for (char c = '0'; c <= '9'; ++c) {
    table.push_back(key(std::string(1, c), {kDigit0 + static_cast<unsigned long>(c - '0')}));
  }
  for (unsigned long f = 1; f <= 12; ++f) {
    table.push_back(key(fmt::format("f{}", f), {kF1 + (f - 1)}));
  }
  return table;
}

const std::vector<KeyName>& table() {
  static const std::vector<KeyName> names = build_table();
  return names;
}

const std::map<std::string, const KeyName*, std::less<>>& index() {
  static const std::map<std::string, const KeyName*, std::less<>> by_name = [] {
    std::map<std::string, const KeyName*, std::less<>> map;
    for (const KeyName& entry : table()) {
      map.emplace(entry.name, &entry);
    }
    return map;
  }();
  return by_name;
}

// The key a name presses, without the modifiers pressed with it ("plus" presses equal).
std::optional<unsigned long> main_keysym(std::string_view name) {
  const KeyName* entry = find_key_name(name);
  if (entry == nullptr || entry->keysyms.empty()) {
    return std::nullopt;
  }
  return entry->keysyms.back();
}

}  // namespace

std::span<const KeyName> key_names() { return table(); }

const KeyName* find_key_name(std::string_view name) {
  const auto found = index().find(ascii_lower(name));
  return found == index().end() ? nullptr : found->second;
}

bool presses_enter(std::string_view name) {
  const std::optional<unsigned long> sym = main_keysym(name);
  return sym && (*sym == kReturn || *sym == kKeypadEnter);
}

bool presses_space(std::string_view name) { return main_keysym(name) == kSpace; }

bool presses_control(std::string_view name) { return main_keysym(name) == kControl; }

bool presses_alt(std::string_view name) { return main_keysym(name) == kAlt; }

}  // namespace nrv
