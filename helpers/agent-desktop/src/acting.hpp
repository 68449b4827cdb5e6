#pragma once

// The commands that act on the desktop: on an element by ref (click, right-click, double-click,
// scroll), at a screen point (mouse-click, mouse-wheel), with keys (press) and by starting an
// app (launch).

#include <string_view>

#include "command_line.hpp"
#include "envelope.hpp"

namespace nrv::desktop {

bool is_acting_command(std::string_view command);
CommandResult run_acting_command(const CommandLine& line);

// launch, in a file of its own.
CommandResult launch_app(const CommandLine& line);

}  // namespace nrv::desktop
