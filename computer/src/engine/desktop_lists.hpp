#pragma once

// The listing tools of the agent-desktop engine: list_apps, list_windows and get_screen_size.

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

boost::asio::awaitable<EngineResult> list_apps(SharedDesktopHelper helper, std::string tool,
                                               Json arguments, CancellationToken cancel);
boost::asio::awaitable<EngineResult> list_windows(SharedDesktopHelper helper, std::string tool,
                                                  Json arguments, CancellationToken cancel);
boost::asio::awaitable<EngineResult> get_screen_size(SharedDesktopHelper helper, std::string tool,
                                                     Json arguments, CancellationToken cancel);

// The pid of the first focused window (nothing when no window has the focus or it has no pid).
std::optional<Json> frontmost_pid(const std::vector<WindowRecord>& windows);
// The apps without the background ones, each object marked "frontmost": its numeric pid equals
// the frontmost one, or it has no pid and there is no frontmost pid.
Json mark_apps(const Json& apps, const std::optional<Json>& frontmost);

}  // namespace nrv::desktop_detail
