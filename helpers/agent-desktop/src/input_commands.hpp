#pragma once

// The commands that change the desktop's text: the clipboard, set-value and type.

#include <chrono>

#include "command_line.hpp"
#include "envelope.hpp"

namespace nrv::desktop {

// Every clipboard command answers within the engine's restore limit of 3 s.
inline constexpr std::chrono::milliseconds kClipboardBudget{2'000};

bool is_input_command(const std::string& command);
CommandResult run_input_command(const CommandLine& line);

}  // namespace nrv::desktop
