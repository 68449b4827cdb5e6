#include "nrv/computer/control_switch.hpp"

#include <memory>

#include "nrv/computer/engine.hpp"

namespace nrv {

EngineStatus engine_reset(const EngineStatus& engine) {
  return EngineStatus{EngineState::Off, engine.name, engine.version, std::nullopt};
}

void set_phone_consent_epoch(ControlState& state, std::uint64_t epoch) {
  state.phone_consent_epoch.exchange(epoch);
  restart_polling(state);
}

boost::asio::awaitable<void> set_enabled(ControlState& state, bool enabled) {
  publish_status(state, [enabled](ComputerStatus& status) { status.enabled = enabled; });
  const auto reset = [](ComputerStatus& status) { status.engine = engine_reset(status.engine); };
  if (!enabled) {
    stop_running_command(state);
    // The engine is held by the state for the life of the process; the copy keeps it alive
    // across the wait all the same.
    if (std::shared_ptr<ComputerEngine> engine = state.engine) {
      co_await engine->stop_engine();
    }
    publish_status(state, reset);
  } else if (status_snapshot(state).engine.status == EngineState::Error) {
    publish_status(state, reset);
  }
  restart_polling(state);
}

void apply_phone_permission(ControlState& state, bool allow, std::uint64_t epoch) {
  state.phone_consent_epoch.exchange(epoch);
  publish_status(state, [allow](ComputerStatus& status) { status.allow_phone_calls = allow; });
  if (!allow) {
    if (auto running = state.running(); running && running->from_phone) {
      running->token.cancel();
    }
  }
  restart_polling(state);
}

}  // namespace nrv
