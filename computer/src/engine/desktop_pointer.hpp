#pragma once

// Pointer steps of the agent-desktop engine: click and scroll, on a control named by its element
// token or at a point of the screen.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/desktop_tools.hpp"
#include "engine/window_list.hpp"
#include "nrv/base/json.hpp"
#include "nrv/computer/cancellation.hpp"
#include "nrv/computer/engine_outcome.hpp"

namespace nrv::desktop_detail {

// Where a scroll without a point lands when no window tells it better.
inline constexpr double kFallbackScrollPoint = 500;

boost::asio::awaitable<EngineResult> click(SharedDesktopHelper helper, std::string tool,
                                           Json arguments, CancellationToken cancel);
boost::asio::awaitable<EngineResult> scroll(SharedDesktopHelper helper, std::string tool,
                                            Json arguments, CancellationToken cancel);

// The middle of the window a scroll without a point aims at: with a `pid` argument the first
// visible window of that (numeric) pid, else the first focused window; (500, 500) without one
// or without its bounds.
std::pair<double, double> scroll_centre(const std::vector<WindowRecord>& windows,
                                        const Json& arguments);

// The wheel arguments: "--dx" for left and right, else "--dy"; +amount for up and left,
// -amount for any other direction.
std::vector<std::string> wheel_args(const std::string& direction, double amount);

}  // namespace nrv::desktop_detail
