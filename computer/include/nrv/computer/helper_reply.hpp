#pragma once

// The agent-desktop helper's reply: one JSON object on its standard output,
// {"ok": ..., "data": ..., "error": {"code", "message", "suggestion"}}.

#include <optional>
#include <string>
#include <string_view>

#include "nrv/base/json.hpp"

namespace nrv {

// The error code of every reply the runner makes up itself when a helper run goes wrong.
inline constexpr std::string_view kNoAnswerCode = "NO_ANSWER";

struct EnvelopeError {
  std::optional<std::string> code;        // absent also when null
  std::optional<std::string> message;     // absent also when null
  std::optional<std::string> suggestion;  // absent also when null

  bool operator==(const EnvelopeError&) const = default;
};

struct Envelope {
  std::optional<Json> ok;  // absent also when null; the engine judges it, the runner does not
  Json data;               // null when missing
  std::optional<EnvelopeError> error;  // absent also when null

  bool operator==(const Envelope&) const = default;
};

// {"ok": false, "data": null, "error": {"code": "NO_ANSWER", "message": message}}.
Envelope no_answer_error(std::string message);

// Reads a helper's standard output as one reply. Nothing unless it is one well-formed JSON
// object (only whitespace after it) in which "ok", "data" and "error" appear at most once,
// "error" is an object or null, and its "code", "message" and "suggestion" appear at most once
// and are texts or null. Other keys, and what "data" holds, are not judged.
std::optional<Envelope> read_envelope(std::string_view output);

}  // namespace nrv
