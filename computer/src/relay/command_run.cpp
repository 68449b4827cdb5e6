#include "nrv/computer/command_run.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "nrv/base/log.hpp"
#include "nrv/base/time.hpp"
#include "nrv/computer/cancellation_asio.hpp"
#include "nrv/computer/engine.hpp"
#include "nrv/computer/executor.hpp"
#include "nrv/computer/relay_asio.hpp"
#include "nrv/computer/result_posting.hpp"
#include "nrv/computer/step_check.hpp"
#include "nrv/computer/step_outcome.hpp"
#include "nrv/computer/transport_asio.hpp"

namespace nrv {

namespace asio = boost::asio;

namespace {

ToolOutcome failure(std::string_view text) { return ToolFailed{std::string(text)}; }

bool needs_engine(const ControlState& state, const ToolCall& call) {
  switch (tool_of(call)) {
    case Tool::open_url:
    case Tool::run_command:
    case Tool::download_file:
      return false;
    case Tool::browser_page:
      return state.browser == nullptr;
    default:
      return true;
  }
}

asio::awaitable<ToolOutcome> attest_phone_call(ControlState& state, const ComputerCommand& command,
                                               std::string command_token) {
  const ComputerStatus status = status_snapshot(state);
  if (!status.enabled) {
    co_return failure(kControlTurnedOff);
  }
  if (!status.allow_phone_calls) {
    co_return failure(kPhoneCallsOff);
  }
  ApiRequest request;
  request.endpoint = Endpoint::VoiceAttest;
  request.body =
      Json{{"phoneAttestationRequestId", std::get<VoiceAttestArgs>(command.tool).request_id},
           {"phoneConsentEpoch", state.phone_consent_epoch.load()}};
  std::string token = co_await device_token(state, std::move(command_token));
  request.credential = Credential::device_bearer(std::move(token));
  request.timeout = state.timings.voice_attest_timeout;
  request.cancel = state.shutdown;
  PostResult reply = co_await http_post(*state.transport, std::move(request));
  if (!reply) {
    co_return failure(kCallNotVouched);
  }
  if (reply->status < 200 || reply->status > 299) {
    log_warn(kRelayLogTarget, "computer-phone-call-not-vouched status={}", reply->status);
    co_return failure(kCallNotVouched);
  }
  log_info(kRelayLogTarget, "computer-phone-call-vouched");
  co_return text_output(std::string(kCallVouched));
}

// A task beside the step; `ended` is cancelled when it has finished, however it finished.
void spawn_beside(const asio::any_io_executor& executor, asio::awaitable<void> task,
                  CancellationToken ended) {
  asio::co_spawn(executor, std::move(task),
                 [ended = std::move(ended)](const std::exception_ptr&) { ended.cancel(); });
}

// The executor's outcome in a wrapper: the race's operator would otherwise merge the outcome's
// own alternatives into its answer.
struct Executed {
  ToolOutcome outcome;
};

asio::awaitable<Executed> executed(ControlState& state, const ComputerCommand& command,
                                   std::string command_token, CancellationToken deadline,
                                   CancellationToken stop, StepFlags& flags) {
  ToolOutcome outcome = co_await execute_tool(state, command, std::move(command_token),
                                              std::move(deadline), std::move(stop), flags);
  co_return Executed{std::move(outcome)};
}

}  // namespace

std::chrono::milliseconds step_budget(const ToolCall& call, std::int64_t deadline_at,
                                      std::int64_t now_ms) {
  using std::chrono::milliseconds;
  const milliseconds remaining(deadline_at > now_ms ? deadline_at - now_ms : 0);
  milliseconds cap = kStepCap;
  if (const auto* run = std::get_if<RunCommandArgs>(&call)) {
    cap = run->timeout_seconds ? std::chrono::seconds(*run->timeout_seconds) + kRunCommandSlack
                               : kRunCommandCap;
  }
  const milliseconds budget = std::min(remaining, cap) - kStepMargin;
  return std::max(budget, milliseconds::zero());
}

asio::awaitable<void> complete_command(ControlState& state, const ComputerCommand& command,
                                       ToolOutcome outcome, bool uncertain, bool input_stopped,
                                       std::string command_token) {
  const Tool tool = tool_of(command.tool);
  if (tool != Tool::voice_attest_for_phone) {
    const auto* output = std::get_if<EngineOutcome>(&outcome);
    LastAction action{.tool = std::string(tool_name(tool)),
                      .at = iso_timestamp(state.unix_now()),
                      .ok = output != nullptr && !output->is_error};
    publish_status(state, [&](ComputerStatus& status) { status.last_action = std::move(action); });
  }
  CommandResult result =
      command_result(command.id, tool, std::move(outcome), uncertain, input_stopped);
  co_await post_result(command.claim_generation, std::move(result), std::move(command_token),
                       state);
}

asio::awaitable<void> run_step(ControlState& state, ComputerCommand command,
                               std::string command_token) {
  using namespace asio::experimental::awaitable_operators;

  if (tool_of(command.tool) == Tool::voice_attest_for_phone) {
    ToolOutcome outcome = co_await attest_phone_call(state, command, command_token);
    co_await complete_command(state, command, std::move(outcome), false, false,
                              std::move(command_token));
    co_return;
  }

  if (!status_snapshot(state).enabled) {
    ToolOutcome outcome = failure(kControlTurnedOff);
    co_await complete_command(state, command, std::move(outcome), false, false,
                              std::move(command_token));
    co_return;
  }

  if (needs_engine(state, command.tool) && !state.engine->is_running()) {
    co_await ensure_engine(state);
    if (!state.engine->is_running()) {
      ToolOutcome outcome = failure(kEngineNotRunningHere);
      co_await complete_command(state, command, std::move(outcome), false, false,
                                std::move(command_token));
      co_return;
    }
  }

  // Register the step.
  const CancellationToken stop;
  const std::uint64_t run = state.run_counter.fetch_add(1);
  state.set_running(RunningCommand{.token = stop, .run = run, .from_phone = command.from_phone});
  if (phone_call_refused(state, command.from_phone)) {
    stop.cancel();
  }

  const CancellationToken deadline = stop.child_token();
  const CancellationToken done;
  const auto flags = std::make_shared<StepFlags>();
  const bool acting = is_acting_tool(command.tool);
  const auto budget = step_budget(command.tool, command.deadline_at, state.unix_now());

  const auto executor = co_await asio::this_coro::executor;
  const CancellationToken timer_ended;
  const CancellationToken watch_ended;
  spawn_beside(executor, deadline_timer(budget, done, deadline), timer_ended);
  spawn_beside(executor,
               watch_command(command.claim_generation, command.id, command_token, done, state,
                             flags, stop, acting),
               watch_ended);

  // The loser of the race is cancelled where it stands: an abandoned executor ends what it
  // started (an engine call, a post, the terminal runner's process group) before this goes on.
  auto raced = co_await (executed(state, command, command_token, deadline, stop, *flags) ||
                         wait_cancelled(deadline));
  ToolOutcome outcome;
  if (raced.index() == 0) {
    outcome = std::move(std::get<0>(raced).outcome);
  } else {
    outcome = stop.is_cancelled() ? stopped_by_person() : took_too_long();
  }

  const bool input_started = flags->input_started.load();
  const bool stopped_by_check = flags->stopped_by_check.load();
  if (auto* failed = std::get_if<ToolFailed>(&outcome)) {
    if (acting && stopped_by_check && flags->check_unconfirmed.load()) {
      failed->message = std::string(input_started ? kUnconfirmedPartway : kUnconfirmedBefore);
    }
    if (phone_call_refused(state, command.from_phone)) {
      failed->message = std::string(kPhoneCallsOff);
    }
  }
  const bool uncertain = acting && input_started && std::holds_alternative<ToolFailed>(outcome);
  const bool input_stopped = acting && stopped_by_check;

  if (input_stopped) {
    std::string id = command.id;
    std::string token = command_token;
    co_await check_command(command.claim_generation, state, std::move(id), std::move(token), true);
  }

  state.clear_running(run);
  done.cancel();

  co_await complete_command(state, command, std::move(outcome), uncertain, input_stopped,
                            command_token);

  // The timer and the watch hold the state by reference: wait for them (a check in progress is
  // finished, as the watch promises) before the state can go.
  co_await wait_cancelled(timer_ended);
  co_await wait_cancelled(watch_ended);
}

}  // namespace nrv
