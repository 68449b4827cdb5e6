#pragma once

// The app a command acts on or reads, kept for the command's answer: a command that fails or
// overruns its budget because that app ended (a crash) says that the app closed, never that the
// desktop was slow, which would invite the same step again.

#include <optional>
#include <string>

#include "envelope.hpp"
#include "x_desktop.hpp"

namespace nrv::desktop {

// Notes the app of `window` as the command's target (the last one noted counts).
void watch_target_app(const WindowInfo& window);

// The error to answer instead of a failure when the watched app's process has ended; nothing
// while it runs or when none was noted.
std::optional<HelperError> target_app_closed();

// For the budget's alarm: the envelope to write when the watched app has ended, else null.
// Safe in a signal handler.
const std::string* closed_envelope_if_ended() noexcept;

}  // namespace nrv::desktop
