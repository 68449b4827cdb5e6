#pragma once

// The computer-control status as the web app's pages see it. Both forms carry the same keys and
// leave out the same ones (no engine name, version or error when unknown, no lastAction before
// the first action, never a null); they differ only in key order.

#include <string>

#include "nrv/base/json.hpp"
#include "nrv/computer/status.hpp"

namespace nrv::app {

// The event form: compact JSON text with the keys in the record's declared order.
std::string computer_status_event_text(const ComputerStatus& status);

// The reply form: a JSON value, whose objects keep their keys sorted when written.
nrv::Json computer_status_value(const ComputerStatus& status);

}  // namespace nrv::app
