#pragma once

// The one table of key names: what each name the assistant, the engine or the desktop helper may
// write presses on an X11 desktop. The engine's renaming of the assistant's names, the helper's
// key look-up and the approval guard's Enter, Space and Control tests all read it, so a name one
// of them presses as Enter or Control is Enter or Control to the others too.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nrv {

// X11 keysyms (fixed by the X protocol) of the keys the table names. The helper checks each
// against the X headers' own values at compile time.
namespace keysyms {
inline constexpr unsigned long kShift = 0xffe1;    // Shift_L
inline constexpr unsigned long kControl = 0xffe3;  // Control_L
inline constexpr unsigned long kAlt = 0xffe9;      // Alt_L
inline constexpr unsigned long kEscape = 0xff1b;
inline constexpr unsigned long kReturn = 0xff0d;
inline constexpr unsigned long kBackSpace = 0xff08;
inline constexpr unsigned long kTab = 0xff09;
inline constexpr unsigned long kSpace = 0x0020;
inline constexpr unsigned long kUp = 0xff52;
inline constexpr unsigned long kDown = 0xff54;
inline constexpr unsigned long kLeft = 0xff51;
inline constexpr unsigned long kRight = 0xff53;
inline constexpr unsigned long kApostrophe = 0x0027;
inline constexpr unsigned long kBracketLeft = 0x005b;
inline constexpr unsigned long kBracketRight = 0x005d;
inline constexpr unsigned long kEqual = 0x003d;
inline constexpr unsigned long kMinus = 0x002d;
inline constexpr unsigned long kComma = 0x002c;
inline constexpr unsigned long kPeriod = 0x002e;
inline constexpr unsigned long kSlash = 0x002f;
inline constexpr unsigned long kBackslash = 0x005c;
inline constexpr unsigned long kSemicolon = 0x003b;
inline constexpr unsigned long kGrave = 0x0060;
inline constexpr unsigned long kEnd = 0xff57;
inline constexpr unsigned long kHome = 0xff50;
inline constexpr unsigned long kPageUp = 0xff55;
inline constexpr unsigned long kPageDown = 0xff56;
inline constexpr unsigned long kInsert = 0xff63;
inline constexpr unsigned long kDelete = 0xffff;  // deletes forwards
inline constexpr unsigned long kMenu = 0xff67;
inline constexpr unsigned long kKeypadEnter = 0xff8d;
inline constexpr unsigned long kKeypadAdd = 0xffab;
inline constexpr unsigned long kKeypadSubtract = 0xffad;
inline constexpr unsigned long kKeypadMultiply = 0xffaa;
inline constexpr unsigned long kKeypadDivide = 0xffaf;
inline constexpr unsigned long kF1 = 0xffbe;  // F2 to F12 follow in order
inline constexpr unsigned long kLetterA = 0x0061;
inline constexpr unsigned long kDigit0 = 0x0030;
}  // namespace keysyms

struct KeyName {
  std::string name;  // lower-case
  // The keysyms the name presses together, the key last ("plus" is shift and equal).
  std::vector<unsigned long> keysyms;
  // The helper's name the engine hands on instead of this one ("enter" goes on as "return");
  // empty when the name goes on as it is written.
  std::string engine_name;
  // The engine renames it only on desktops other than the Mac's, whose helper has a command key
  // of its own ("cmd" is ctrl here).
  bool renamed_off_mac_only = false;
  // The desktop helper takes the name itself; false for names only the engine knows (a lone "-"
  // would reach the helper as an option).
  bool helper_takes = true;
};

// Every name of the table, letters, digits and F1 to F12 included.
std::span<const KeyName> key_names();

// The entry of a name, compared without ASCII letter case; nothing for names outside the table.
const KeyName* find_key_name(std::string_view name);

// What the key a name presses is, by its keysym: the Return and keypad Enter keys, the space bar,
// the Control key (every modifier name pressed as Control: ctrl, control, cmd, command, meta,
// super), the Alt key (alt, opt, option). Names outside the table are none of these.
bool presses_enter(std::string_view name);
bool presses_space(std::string_view name);
bool presses_control(std::string_view name);
bool presses_alt(std::string_view name);

}  // namespace nrv
