#pragma once

// The system shortcuts the agent never presses (sleep, lock, restart, shut down, log out, force
// quit, secure attention, delete at once, empty the Trash), and the key-text tests shared by the
// approval guard, the step description and the executor.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nrv {

// The label of the forbidden shortcut that `key` with `modifiers` (canonical words: "ctrl",
// "option", "shift", "cmd") makes, or nothing. Keys and modifiers outside the tables are never
// forbidden.
std::optional<std::string_view> forbidden_shortcut(std::optional<std::string_view> key,
                                                   std::span<const std::string_view> modifiers);

// "That shortcut would {}, which employees never do." with the label's "-" made blanks.
std::string shortcut_refusal(std::string_view label);

// The canonical modifier a hotkey item names ("alt", "⌘", " Control " ...), after trimming and
// lower-casing; nothing when the item is a key.
std::optional<std::string_view> canonical_modifier(std::string_view item);

// Key texts: a combination such as ctrl+shift+t, or a single key such as enter. Enter is every
// name pressed as Return or the keypad's Enter ("kp_enter" too), Space every name pressed as the
// space bar.
// Its parts, cut at every "+", each trimmed and lower-cased: "Ctrl + Shift+T" gives "ctrl",
// "shift" and "t"; a text that ends with "+" ends with an empty part.
std::vector<std::string> key_combo_parts(std::string_view combo);
std::string last_key_of_combo(std::string_view combo);
bool is_enter_key(std::string_view combo);
bool is_enter_or_space(std::string_view combo);
// Whether a combination's modifier item is Control (or the command key of another desktop, which
// is Control here): ctrl, control, cmd, command, meta, super, in any letter case.
bool is_control_modifier(std::string_view item);
// Whether pressing the combination types a character rather than giving a command.
bool combo_types_text(std::string_view combo);

}  // namespace nrv
