#pragma once

// Command vetting: every command of a poll answer passes these checks, in a fixed order, before
// anything runs. The first failing check decides; nothing of a refused command runs.

#include <cstdint>
#include <string>
#include <variant>

#include "nrv/base/json.hpp"
#include "nrv/computer/command.hpp"
#include "nrv/computer/element_registry.hpp"

namespace nrv {

// What the vetting reads besides the command: the relay's state and the poll answer the command
// came with.
struct VettingContext {
  bool browser_available = false;  // a browser configuration exists, or the computer is hosted
  bool control_held = false;       // the poll answer's controlHeld (not the status's)
  bool paused = false;             // the poll answer's paused
  bool allow_phone_calls = false;  // the status's allowPhoneCalls
  std::int64_t now_ms = 0;         // system clock, Unix milliseconds
  const ElementRegistry& elements;
};

// An accepted command whose deadline has passed: dropped without an answer.
struct CommandExpired {
  ComputerCommand command;
};

// An accepted command that must not run now (a person holds the computer, control is paused,
// phone calls are off, or the floor forbids it): completed as a failed step with `text`,
// recorded as the last action and answered like any step.
struct CommandBlocked {
  ComputerCommand command;
  std::string text;
};

// ComputerCommand: run it. CommandRefusal: refused before acceptance, answered when it has an id.
using VetOutcome = std::variant<ComputerCommand, CommandRefusal, CommandExpired, CommandBlocked>;

// Vets one command value of a poll answer (neither absent nor null). Any JSON value gives one
// of the four outcomes; every refusal, expiry and block is logged under "nrv_computer::relay".
VetOutcome vet_command(const VettingContext& context, const Json& command);

}  // namespace nrv
