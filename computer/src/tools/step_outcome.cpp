/*
 * Builds tool and engine outcomes: the two fixed failure texts, a check that swaps any outcome for
 * the stopped failure once cancellation is requested, and plain text results.
 */
#include "nrv/computer/step_outcome.hpp"

#include <utility>

namespace nrv {

ToolOutcome stopped_by_person() { return ToolFailed{std::string(kStoppedByPerson)}; }

ToolOutcome took_too_long() { return ToolFailed{std::string(kTookTooLong)}; }

ToolOutcome stopped_or(const CancellationToken& stop, ToolOutcome outcome) {
  if (stop.is_cancelled()) {
    return stopped_by_person();
  }
  return outcome;
}

EngineOutcome text_output(std::string text) { return EngineOutcome{.text = std::move(text)}; }

}  // namespace nrv
