#pragma once

// The executor's browser_page step: for a step that acts on an element it finds out exactly
// which one, describes it for the approval guard and pins the step to it; then it confirms with
// the server, runs the step in the private browser and applies the stop and time-out rules.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "nrv/computer/cancellation.hpp"
#include "nrv/computer/command.hpp"
#include "nrv/computer/tool_outcome.hpp"

namespace nrv {

class ControlState;
struct StepFlags;

// Only for a relay state that holds a browser configuration.
boost::asio::awaitable<ToolOutcome> execute_browser_page(ControlState& state,
                                                         const ComputerCommand& command,
                                                         const std::string& command_token,
                                                         CancellationToken deadline,
                                                         CancellationToken stop, StepFlags& flags);

// The failures after which a browser step may or may not have happened: the run took too long,
// the text landed elsewhere, or the text says so itself.
bool is_uncertain_browser_error(std::string_view text);

}  // namespace nrv
