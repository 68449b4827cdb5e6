#pragma once

// The helper's commands, each answering its data or an error.

#include <chrono>

#include "command_line.hpp"
#include "envelope.hpp"

namespace nrv::desktop {

// The longest a command may take before the runner's limits: the permission probe is waited for
// 10 s and every other command 25 s; the helper answers before either.
inline constexpr std::chrono::milliseconds kPermissionsBudget{8'000};
inline constexpr std::chrono::milliseconds kCommandBudget{20'000};
// launch waits for the app's window, and the runner waits 35 s for it.
inline constexpr std::chrono::milliseconds kLaunchBudget{30'000};
// No single accessibility call may take more than this: one hung app cannot eat the budget.
inline constexpr std::chrono::milliseconds kAccessibilityCallLimit{3'000};

// The budget of a command line, before its own --timeout-ms is considered.
std::chrono::milliseconds budget_of(const CommandLine& line);

// (Re)arms the alarm that answers for a command overrunning its budget: a second after it ends.
void arm_command_alarm(std::chrono::milliseconds budget);

CommandResult run_command(const CommandLine& line);

}  // namespace nrv::desktop
