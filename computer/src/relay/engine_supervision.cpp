#include <utility>

#include "nrv/base/log.hpp"
#include "nrv/base/text.hpp"
#include "nrv/computer/engine.hpp"
#include "nrv/computer/relay_asio.hpp"

namespace nrv {

namespace asio = boost::asio;

namespace {

// Engine errors shown in the status are cut to this many characters; the log keeps them whole.
constexpr std::size_t kEngineErrorChars = 300;

// A new engine state that keeps the name and version the status shows now.
void publish_engine_state(ControlState& state, EngineState engine_state,
                          std::optional<std::string> error = std::nullopt) {
  publish_status(state, [&](ComputerStatus& status) {
    status.engine.status = engine_state;
    status.engine.error = std::move(error);
  });
}

// Whether the quiet time after the last failed start is still running. A clock that went
// backwards counts as still quiet.
bool still_quiet(const ControlState& state) {
  const auto failed = state.last_engine_failure();
  if (!failed) {
    return false;
  }
  const auto now = state.steady_now();
  return now < *failed || now - *failed < state.timings.engine_retry;
}

}  // namespace

asio::awaitable<void> ensure_engine(ControlState& state) {
  ComputerEngine& engine = *state.engine;

  const HostPermissions permissions = state.host->check_permissions();
  const ComputerStatus snapshot = status_snapshot(state);
  const bool changed = permissions.accessibility != snapshot.accessibility ||
                       permissions.screen_recording != snapshot.screen_recording;
  if (changed) {
    publish_status(state, [&](ComputerStatus& status) {
      status.accessibility = permissions.accessibility;
      status.screen_recording = permissions.screen_recording;
    });
  }

  const bool allowed =
      snapshot.enabled && (state.config.platform != Platform::Darwin ||
                           (permissions.accessibility && permissions.screen_recording));

  if (!allowed) {
    if (engine.is_running()) {
      co_await engine.stop_engine();
    }
    if (snapshot.engine.status != EngineState::Off) {
      publish_engine_state(state, EngineState::Off);
    }
    co_return;
  }

  if (changed && engine.is_running()) {
    co_await engine.stop_engine();
  }
  if (engine.is_running()) {
    co_return;
  }
  if (snapshot.engine.status == EngineState::Error && !changed && still_quiet(state)) {
    co_return;
  }

  publish_engine_state(state, EngineState::Starting);
  EngineStartResult started = co_await engine.start_engine();
  if (!started) {
    state.set_last_engine_failure(state.steady_now());
    log_warn(kRelayLogTarget, "computer-engine-failed error={}", started.error());
    publish_engine_state(state, EngineState::Error, take_chars(started.error(), kEngineErrorChars));
    co_return;
  }

  std::string name(engine.engine_name());
  log_info(kRelayLogTarget, "computer-engine-ready engine={} version={}", name, *started);
  publish_status(state, [&](ComputerStatus& status) {
    status.engine =
        EngineStatus{EngineState::Ready, std::move(name), std::move(*started), std::nullopt};
  });
}

}  // namespace nrv
