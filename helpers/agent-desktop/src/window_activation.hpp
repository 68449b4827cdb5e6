#pragma once

// Bringing a window to the front before real input goes to it. With a window manager the
// request is the EWMH one (_NET_ACTIVE_WINDOW, source 2 as a pager sends it, and a server
// timestamp, so that focus-stealing prevention lets it through); without one the helper sets the
// input focus itself. Either way the helper waits until the window really is active: input sent
// before that would land in whatever had the focus.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>

#include "envelope.hpp"
#include "x_desktop.hpp"

namespace nrv::desktop {

// How long a window gets to become active.
inline constexpr std::chrono::milliseconds kActivationWait{1'000};
// kActivationWait, or less when NRV_AGENT_DESKTOP_ACTIVATION_WAIT_MS says so (tests).
std::chrono::milliseconds activation_wait();

// Whether the window is the active one and holds the X input focus.
bool window_is_active(XDesktop& desktop, std::uint64_t window);

// Activates the window and waits until it is active; an error when it is not within `wait`.
std::expected<void, HelperError> activate_window(
    XDesktop& desktop, std::uint64_t window, std::chrono::milliseconds wait = activation_wait());

// Whether what shows at the screen point (x, y) belongs to the window: input there reaches it.
bool window_shows_at(XDesktop& desktop, std::uint64_t window, long x, long y);

// The open popup (a menu, a combo box's list) of the process that shows at the screen point,
// when the point shows one: a menu of a window's own app stands over the window, and input at the
// point reaches the menu.
std::optional<WindowInfo> popup_shown_at(XDesktop& desktop, std::int64_t pid, long x, long y);

}  // namespace nrv::desktop
