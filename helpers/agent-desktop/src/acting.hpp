#pragma once

// The commands that act on the desktop: on an element by ref (click, right-click, double-click,
// scroll), at a screen point (mouse-click, mouse-wheel), with keys (press) and by starting an
// app (launch).

#include <optional>
#include <string_view>

#include "command_line.hpp"
#include "element_target.hpp"
#include "envelope.hpp"
#include "pointer_arguments.hpp"
#include "x_desktop.hpp"

namespace nrv::desktop {

bool is_acting_command(std::string_view command);
CommandResult run_acting_command(const CommandLine& line);

// The element's on-screen centre, when it shows in its own window: input there reaches it.
std::expected<ScreenPoint, HelperError> visible_centre(XDesktop& desktop, ElementTarget& target);

// The window that press and type-keys activate first: the one of --window-id, or the front-most
// window of the app of --app; nothing when neither is given.
std::expected<std::optional<WindowInfo>, HelperError> keys_window(XDesktop& desktop,
                                                                  const CommandLine& line);

// launch, in a file of its own.
CommandResult launch_app(const CommandLine& line);

}  // namespace nrv::desktop
