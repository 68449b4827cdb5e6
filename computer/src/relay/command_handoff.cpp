#include "relay/command_handoff.hpp"

#include <utility>
#include <variant>

#include "nrv/computer/command_run.hpp"
#include "nrv/computer/result_posting.hpp"
#include "nrv/computer/vetting.hpp"

namespace nrv {

boost::asio::awaitable<void> handle_command(ControlState& state, const PollResponse& response,
                                            const std::string& device_token) {
  const VettingContext context{.browser_available = state.browser != nullptr || state.hosted,
                               .control_held = response.control_held,
                               .paused = response.paused,
                               .allow_phone_calls = status_snapshot(state).allow_phone_calls,
                               .now_ms = state.unix_now(),
                               .elements = state.elements};
  VetOutcome vetted = vet_command(context, *response.command);

  // Named values only across the waits below: GCC 12 mishandles temporaries that live through
  // a co_await inside a branch.
  if (std::holds_alternative<ComputerCommand>(vetted)) {
    ComputerCommand command = std::get<ComputerCommand>(std::move(vetted));
    co_await run_step(state, std::move(command), device_token);
    co_return;
  }
  if (std::holds_alternative<CommandRefusal>(vetted)) {
    // A refusal without an id cannot be answered: the vetting's log record is all there is.
    CommandRefusal refusal = std::get<CommandRefusal>(std::move(vetted));
    if (refusal.id) {
      CommandResult result = failed_result(*refusal.id, refusal.text);
      co_await post_result(refusal.claim_generation, std::move(result), device_token, state);
    }
    co_return;
  }
  if (std::holds_alternative<CommandBlocked>(vetted)) {
    CommandBlocked blocked = std::get<CommandBlocked>(std::move(vetted));
    ToolOutcome outcome = ToolFailed{blocked.text};
    co_await complete_command(state, blocked.command, std::move(outcome), false, false,
                              device_token);
    co_return;
  }
  // An expired command gets no answer: the server's own timeout governs it.
}

}  // namespace nrv
