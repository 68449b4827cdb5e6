#pragma once

// How one tool step ended, in plain types: what it produced, why it could not be done, or the
// person's OK that it needs first. The relay turns each form into the result it posts.

#include <string>
#include <variant>

#include "nrv/base/json.hpp"
#include "nrv/computer/engine_outcome.hpp"

namespace nrv {

// What a consequential step asks the person to approve, bound to exactly what it would act on.
struct ApprovalRequest {
  std::string target_hash;  // SHA-256 of the target fingerprint's JSON text, 64 lower-case hex
  std::string reason;       // a lower-case clause without a full stop
  Json facts;               // what the person is shown
  Json target;              // the target fingerprint itself

  friend bool operator==(const ApprovalRequest&, const ApprovalRequest&) = default;
};

// A step that was refused, stopped, timed out or cannot be carried out: a whole sentence.
struct ToolFailed {
  std::string message;

  friend bool operator==(const ToolFailed&, const ToolFailed&) = default;
};

// Output (the step ran; it may still have failed, see EngineOutcome::is_error), Failed, or
// NeedsApproval.
using ToolOutcome = std::variant<EngineOutcome, ToolFailed, ApprovalRequest>;

}  // namespace nrv
