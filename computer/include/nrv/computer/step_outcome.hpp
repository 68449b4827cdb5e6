#pragma once

// The small outcome operations every tool branch shares: the stop and time-out sentences, the
// rule by which a stop replaces an outcome, and a plain text answer. Plain types only.

#include <string>
#include <string_view>

#include "nrv/computer/cancellation.hpp"
#include "nrv/computer/tool_outcome.hpp"

namespace nrv {

inline constexpr std::string_view kStoppedByPerson = "Stopped by the person.";
inline constexpr std::string_view kTookTooLong =
    "That took too long on the person's computer, so it was stopped.";

// Failed "Stopped by the person.".
ToolOutcome stopped_by_person();

// Failed "That took too long on the person's computer, so it was stopped.".
ToolOutcome took_too_long();

// The outcome as given, or "Stopped by the person." (dropping it) when `stop` has fired.
ToolOutcome stopped_or(const CancellationToken& stop, ToolOutcome outcome);

// An outcome with that text, no picture, no structured value and no error mark.
EngineOutcome text_output(std::string text);

}  // namespace nrv
