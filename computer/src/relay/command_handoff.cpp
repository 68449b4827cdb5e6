#include "relay/command_handoff.hpp"

#include "nrv/base/log.hpp"

namespace nrv {

// The vetting and the command run are not joined to the loop yet: the command is logged and
// nothing runs. The server's own deadline governs a command that gets no answer.
boost::asio::awaitable<void> handle_command(ControlState& /*state*/,
                                            const PollResponse& /*response*/,
                                            const std::string& /*device_token*/) {
  log_warn(kRelayLogTarget, "computer-command-not-handled");
  co_return;
}

}  // namespace nrv
