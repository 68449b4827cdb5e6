#pragma once

// While a step runs, the server may withdraw it and the step must not outlive its budget: one
// question to the check endpoint, the watch that asks it every few seconds, the last question
// before a step acts, and the timer that spends the budget. Only the light awaitable header of
// Asio comes in here.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "nrv/base/json.hpp"
#include "nrv/computer/cancellation.hpp"
#include "nrv/computer/command.hpp"
#include "nrv/computer/relay.hpp"
#include "nrv/computer/transport.hpp"

namespace nrv {

// Continue: the server answered "stop": false; Stop: "stop": true; Unconfirmed: anything else.
enum class CheckVerdict : std::uint8_t { Continue, Stop, Unconfirmed };

// The steps that act on this computer and so must stop when the server cannot confirm them.
bool is_acting_tool(const ToolCall& call) noexcept;

// {"id", "claimGeneration" (when given), "inputStopped" (when given)}.
Json check_body(std::string_view id, std::optional<std::uint64_t> claim_generation,
                std::optional<bool> input_stopped);

// The verdict an exchange with the check endpoint gives.
CheckVerdict check_verdict(const PostResult& reply);

// One question to the check endpoint with the device token (the relay's, else the command's).
boost::asio::awaitable<CheckVerdict> check_command(std::optional<std::uint64_t> claim_generation,
                                                   ControlState& state, std::string id,
                                                   std::string command_token,
                                                   std::optional<bool> input_stopped);

// Asks every check interval (counted from the end of the last check) until the done token
// fires; a Stop, or an Unconfirmed for an acting step, marks the flags and cancels the stop
// token. A check in progress is finished even when the done token fires meanwhile.
boost::asio::awaitable<void> watch_command(std::optional<std::uint64_t> claim_generation,
                                           std::string id, std::string command_token,
                                           CancellationToken done, ControlState& state,
                                           std::shared_ptr<StepFlags> flags, CancellationToken stop,
                                           bool acting);

// Cancels the deadline token when the budget is spent before the done token fires.
boost::asio::awaitable<void> deadline_timer(std::chrono::milliseconds budget,
                                            CancellationToken done, CancellationToken deadline);

// The last question before a step acts: false (and the stop token cancelled) when the step was
// stopped, its phone call is no longer allowed, or the server does not answer Continue.
boost::asio::awaitable<bool> confirm_before_acting(ControlState& state,
                                                   const ComputerCommand& command,
                                                   std::string command_token,
                                                   CancellationToken stop, StepFlags& flags);

}  // namespace nrv
