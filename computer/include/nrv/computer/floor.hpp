#pragma once

// The command floor: hard refusals that no approval lifts. It judges four tools: type_text
// (never into a secret field), press_key and hotkey (never a system shortcut) and run_command
// (never a destructive or credential-reading command); every other tool passes.

#include <optional>
#include <string>
#include <string_view>

#include "nrv/computer/command.hpp"
#include "nrv/computer/element_registry.hpp"

namespace nrv {

inline constexpr std::string_view kCredentialsRefusal =
    "This command touches saved credentials or private keys, which employees never read or "
    "change.";

// The refusal text for the command, or nothing when the floor has nothing against it. Reads
// the registry (under its lock) for type_text; changes nothing.
std::optional<std::string> floor_check(const ElementRegistry& elements, const ToolCall& tool);

// The run_command part of the floor on its own: the dangerous-command patterns, then the
// credential test. An engine that gives up on a pattern counts as a match of that pattern.
std::optional<std::string> command_floor_refusal(std::string_view command);

// The credential test cuts a command into words at runs of the characters of this pattern:
// Unicode white space and ; & | < > ( ) = and the backtick. The cut is done character by
// character with is_token_separator, which matches the engine's reading of the class exactly
// (an engine call per word would cost more than the rest of the test together).
inline constexpr std::string_view kTokenSplitPattern = "[\\s;&|<>()=`]+";
bool is_token_separator(char32_t c) noexcept;

}  // namespace nrv
