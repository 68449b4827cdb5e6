#pragma once

// Key presses of the agent-desktop engine: the agent's key names turned into the helper's key
// combination, the window the keys go to, and the "press" command. Typing's paste step presses
// its own combination through the same target and argument list.

#include <expected>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/desktop_tools.hpp"
#include "nrv/base/json.hpp"
#include "nrv/computer/cancellation.hpp"
#include "nrv/computer/engine_outcome.hpp"
#include "nrv/computer/helper_runner.hpp"
#include "nrv/computer/platform.hpp"

namespace nrv::desktop_detail {

// The helper's combination text for the agent's keys ("+"-joined, after the key table), or the
// error outcome that refuses them: a key the platform's helper has none of (end, home, pageup,
// pagedown on win32 and darwin, with a hint), or a combination that would begin with "-". On linux
// the modifiers follow the win32 table: no "super" ever reaches the helper.
std::expected<std::string, EngineOutcome> key_combination(const std::vector<Json>& keys,
                                                          Platform platform);

// Where a key press is delivered.
struct PressToApp {
  std::string name;  // the running app of the call's pid
  bool operator==(const PressToApp&) const = default;
};
struct PressToWindow {
  std::string id;  // the helper's id of the focused window
  bool operator==(const PressToWindow&) const = default;
};
struct PressToFront {
  bool operator==(const PressToFront&) const = default;
};
using PressTarget = std::variant<PressToApp, PressToWindow, PressToFront>;

// The "press" argument list for a combination and a target.
std::vector<std::string> press_args(const std::string& keys, const PressTarget& target);

// The app of `pid` (a JSON number; nullptr when the call has none), else the focused window,
// else the front. Failing lists only move on to the next choice.
boost::asio::awaitable<PressTarget> resolve_press_target(std::optional<Json> pid,
                                                         SharedHelperRunner runner,
                                                         CancellationToken cancel);

// press_key and hotkey.
boost::asio::awaitable<EngineResult> press_key(SharedDesktopHelper helper, std::string tool,
                                               Json arguments, CancellationToken cancel);
boost::asio::awaitable<EngineResult> hotkey(SharedDesktopHelper helper, std::string tool,
                                            Json arguments, CancellationToken cancel);

}  // namespace nrv::desktop_detail
