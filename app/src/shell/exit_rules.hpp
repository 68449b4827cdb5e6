#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "shell/control_slot.hpp"

namespace nrv::app {

class Shell;

// Whether computer control is switched on, read from the relay's status of the running relay
// (`status_snapshot(*handle.state).enabled`); the relay supplies it.
using ControlEnabled = std::function<bool(const ControlHandle& handle)>;

enum class ExitVerdict { Proceed, Hold };

// The exit rule for a request to exit. A request with a code (Quit, a restart after an update)
// always proceeds. One without a code (the last window closed) is held while computer control
// or the wake word is on, unless the application is quitting. The Shell is looked up only for a
// request without a code; the status is read first and the settings only when it does not say
// enabled.
ExitVerdict exit_verdict(std::optional<std::int32_t> code, const std::function<Shell&()>& shell,
                         const ControlEnabled& control_enabled);

// The run-event handler's part for exit requests: `hold` cancels the request.
void on_exit_requested(std::optional<std::int32_t> code, const std::function<Shell&()>& shell,
                       const ControlEnabled& control_enabled, const std::function<void()>& hold);

}  // namespace nrv::app
