#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace nrv::framework {

// A key combination: modifiers and one key.
struct Accelerator {
  enum Modifier : std::uint8_t {
    Shift = 1,
    Control = 2,
    Alt = 4,
    Super = 8,
  };
  std::uint8_t modifiers = 0;
  // The key in a fixed spelling: "A".."Z", "0".."9", "F1".."F24", "Space", "Enter", "Tab",
  // "Escape", "Backspace", "Delete", "Insert", "Home", "End", "PageUp", "PageDown", "Up",
  // "Down", "Left", "Right", or a punctuation character.
  std::string key;
  friend bool operator==(const Accelerator&, const Accelerator&) = default;
};

// Reads the accelerator syntax: modifier names and a key joined by "+", case-insensitive.
// "CommandOrControl" and "CmdOrCtrl" stand for Control on this platform; "Command", "Cmd",
// "Super" and "Meta" for the Super key; "Option" for Alt.
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text);

// "Control+Shift+Space": the modifiers in the order Control, Alt, Shift, Super, then the key.
std::string accelerator_text(const Accelerator& accelerator);

}  // namespace nrv::framework
