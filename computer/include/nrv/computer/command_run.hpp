#pragma once

// The run of one accepted command: the phone-call attestation answered here, every other tool
// run through the executor under a stop token, a time budget and the server's step check, and
// every ending completed the same way (last action, published status, posted result). Only the
// light awaitable header of Asio comes in here.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "nrv/computer/command.hpp"
#include "nrv/computer/tool_outcome.hpp"

namespace nrv {

class ControlState;

// A step may take at most this long, a run_command its own time limit plus the slack, or the
// longest a run_command may take when it names no limit; the budget is that cap (or what is
// left before the deadline, if less) minus the margin.
inline constexpr std::chrono::milliseconds kStepCap{45'000};
inline constexpr std::chrono::milliseconds kRunCommandSlack{20'000};
inline constexpr std::chrono::milliseconds kRunCommandCap{140'000};
inline constexpr std::chrono::milliseconds kStepMargin{2'000};

inline constexpr std::string_view kControlTurnedOff =
    "Computer control was turned off on the person's computer.";
inline constexpr std::string_view kPhoneCallsOff =
    "Calls from the phone are turned off on this computer.";
inline constexpr std::string_view kEngineNotRunningHere =
    "Computer control isn't running on the person's computer.";
inline constexpr std::string_view kCallNotVouched =
    "This computer couldn't confirm the call from the phone.";
inline constexpr std::string_view kCallVouched = "Vouched for the call from the phone.";
inline constexpr std::string_view kUnconfirmedPartway =
    "The person's computer couldn't confirm this step was still wanted, so it stopped partway. "
    "It may or may not have happened.";
inline constexpr std::string_view kUnconfirmedBefore =
    "The person's computer couldn't confirm this step was still wanted, so it stopped before "
    "doing anything.";

// The time the step may take, from its deadline and the current time (Unix milliseconds).
std::chrono::milliseconds step_budget(const ToolCall& call, std::int64_t deadline_at,
                                      std::int64_t now_ms);

// Runs the step and completes the command.
boost::asio::awaitable<void> run_step(ControlState& state, ComputerCommand command,
                                      std::string command_token);

// Records the last action (not for the phone-call attestation), publishes the status and posts
// the outcome as the command's result.
boost::asio::awaitable<void> complete_command(ControlState& state, const ComputerCommand& command,
                                              ToolOutcome outcome, bool uncertain,
                                              bool input_stopped, std::string command_token);

}  // namespace nrv
