#pragma once

// What the tool branches (clipboard, links and apps, saved-secret fill) borrow from the tool
// executor, as callables the executor binds to the step it runs. Only the light awaitable header
// of Asio comes in here.
//
// Each callable is called at most once and is kept alive by the branch until the awaitable it
// returned has finished, so it may return a coroutine that refers to its own captures.

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "nrv/base/json.hpp"
#include "nrv/computer/tool_outcome.hpp"

namespace nrv {

// The server's last word before a step acts on this computer (the step check's confirmation,
// bound to the relay state, the command, its device token, the stop token and the step flags):
// true when the step may act now. It does not set the input-started flag; the branch does.
using ConfirmActing = std::move_only_function<boost::asio::awaitable<bool>()>;

// The device token for a post made on behalf of the command: the relay's current one, else the
// one the command came with.
using DeviceTokenSource = std::move_only_function<boost::asio::awaitable<std::string>()>;

// One desktop-engine tool with its arguments, as the executor's desktop path runs it.
struct EngineStep {
  std::string tool;
  Json arguments = Json::object();

  friend bool operator==(const EngineStep&, const EngineStep&) = default;
};

// The executor's desktop path from the engine call on: the confirmation for acting tools, the
// engine call under the deadline token, the stop and deadline rules, the output cut and the
// picture re-encoding.
using DesktopPath = std::move_only_function<boost::asio::awaitable<ToolOutcome>(EngineStep)>;

}  // namespace nrv
