#pragma once

// The one reply of a helper command: {"ok", "data", "error" {code, message, suggestion}}.

#include <expected>
#include <string>

#include "nrv/base/json.hpp"

namespace nrv::desktop {

struct HelperError {
  std::string code;
  std::string message;
  std::string suggestion;
};

// What a command answers: its data, or why it could not.
using CommandResult = std::expected<Json, HelperError>;

HelperError helper_error(std::string code, std::string message, std::string suggestion = {});

Json success_envelope(Json data);
Json failure_envelope(const HelperError& error);
Json envelope_of(const CommandResult& result);

}  // namespace nrv::desktop
