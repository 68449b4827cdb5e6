#pragma once

// launch_app of the agent-desktop engine: start or activate an app, then tell the agent which
// process and window came up.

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

boost::asio::awaitable<EngineResult> launch_app(SharedDesktopHelper helper, std::string tool,
                                                Json arguments, CancellationToken cancel);

// The window a launch came up with, chosen from the window list, splash screens left out: with a
// numeric pid the first visible window of that pid, else the first visible window whose app name
// matches the display name in any letter case.
const WindowRecord* launched_window(const std::vector<WindowRecord>& windows,
                                    const std::optional<Json>& pid,
                                    const std::string& display_name);

}  // namespace nrv::desktop_detail
