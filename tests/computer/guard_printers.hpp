/*
 * Gives googletest PrintTo overloads in namespace nrv, which argument-dependent lookup finds, so
 * failed comparisons show step descriptions and guard decisions as readable text.
 */
#pragma once

// Readable test failures for step descriptions and guard decisions.

#include <optional>
#include <ostream>
#include <string>
#include <variant>

#include "nrv/computer/guard.hpp"
#include "nrv/computer/target_fingerprint.hpp"

namespace nrv {

inline void PrintTo(const StepDescription& step, std::ostream* out) {
  // Prints the target fingerprint, adding expectedFocus so that it shows in failures too.
  Json shown = build_target_fingerprint(step);
  if (step.expected_focus) {
    shown["expectedFocus"] = *step.expected_focus;
  }
  *out << shown.dump();
}

inline void PrintTo(const ApprovalRequest& request, std::ostream* out) {
  *out << "NeedsApproval{" << request.reason << ", " << request.target_hash << ", "
       << request.facts.dump() << "}";
}

inline void PrintTo(const GuardDecision& decision, std::ostream* out) {
  if (std::holds_alternative<GuardAllow>(decision)) {
    *out << "Allow";
  } else if (const auto* refusal = std::get_if<GuardRefuse>(&decision)) {
    *out << "Refuse{" << refusal->text << "}";
  } else {
    // Any decision that is neither Allow nor Refuse is printed as an approval; std::get would
    // throw bad_variant_access if it held something else.
    PrintTo(std::get<ApprovalRequest>(decision), out);
  }
}

}  // namespace nrv
