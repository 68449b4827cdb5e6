#pragma once

// The switches the application turns on the relay's shared state: computer control on and off,
// the phone-call permission and the phone consent epoch. Each writes the state, publishes the
// status through the host and restarts polling, so the relay's next cycle sees the change.

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "nrv/computer/relay.hpp"

namespace nrv {

// Stores the epoch (an atomic swap) and restarts polling.
void set_phone_consent_epoch(ControlState& state, std::uint64_t epoch);

// Publishes the enabled flag. Turning off also stops the running command and the engine and
// then publishes the engine reset; turning on resets an engine in error. Polling restarts last.
boost::asio::awaitable<void> set_enabled(ControlState& state, bool enabled);

// Stores the epoch, publishes allowPhoneCalls, cancels a running command from the phone when the
// permission is withdrawn, and restarts polling.
void apply_phone_permission(ControlState& state, bool allow, std::uint64_t epoch);

// The engine part after a reset: off, no error, its name and version kept.
EngineStatus engine_reset(const EngineStatus& engine);

}  // namespace nrv
