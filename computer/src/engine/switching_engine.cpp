/*
 * Forwards each engine call to whichever of two engines is current. At start it chooses the first
 * engine when its permissions are granted, and the second otherwise. current_ is the only shared
 * state: mutex_ guards its reads and its one write. Each call works on its own copy of the shared
 * pointer, so that engine stays alive while the call awaits, even if a concurrent start switches
 * engines.
 */
#include "nrv/computer/switching_engine.hpp"

#include <utility>

#include "nrv/base/log.hpp"
#include "nrv/computer/engine_outcome.hpp"

namespace nrv {

SwitchingEngine::SwitchingEngine(SharedEngine first, SharedEngine second,
                                 NotGrantedReason not_granted_reason)
    : first_(std::move(first)),
      second_(std::move(second)),
      not_granted_reason_(std::move(not_granted_reason)),
      current_(first_) {}

SharedEngine SwitchingEngine::current_engine() const {
  std::lock_guard lock(mutex_);
  return current_;
}

std::string_view SwitchingEngine::engine_name() const {
  // Names are static texts, so the view outlives the reference.
  return current_engine()->engine_name();
}

bool SwitchingEngine::is_running() const { return current_engine()->is_running(); }

boost::asio::awaitable<EngineResult> SwitchingEngine::call_tool(std::string tool, Json arguments,
                                                                CancellationToken cancel) {
  const SharedEngine engine = current_engine();
  EngineResult result = co_await engine->call_tool(std::move(tool), std::move(arguments), cancel);
  co_return result;
}

bool SwitchingEngine::forgot_element_token(const Json& token) const {
  return current_engine()->forgot_element_token(token);
}

boost::asio::awaitable<void> SwitchingEngine::stop_engine() {
  const SharedEngine engine = current_engine();
  co_await engine->stop_engine();
}

boost::asio::awaitable<EngineStartResult> SwitchingEngine::start_engine() {
  EngineStartResult result = co_await start_with_fallback();
  co_return result;
}

boost::asio::awaitable<EngineStartResult> SwitchingEngine::start_with_fallback() {
  const bool granted = co_await first_->permissions_granted();
  const SharedEngine chosen = granted ? first_ : second_;
  if (!granted) {
    log_info(kEngineLogTarget, "computer-engine-fallback engine={}", chosen->engine_name());
  }

  const SharedEngine previous = current_engine();
  // The engine being left is stopped first, and only when it is running; a start that keeps the
  // same engine does not stop it.
  if (previous != chosen && previous->is_running()) {
    co_await previous->stop_engine();
  }
  {
    std::lock_guard lock(mutex_);
    current_ = chosen;
  }

  EngineStartResult started = co_await chosen->start_engine();
  // Only when the fallback engine is missing is the first engine's not-granted reason returned in
  // its place, and only if the callback gives one; otherwise the fallback's own result stands.
  if (!granted && !started && started.error() == kEngineMissing && not_granted_reason_) {
    std::optional<std::string> reason = co_await not_granted_reason_();
    if (reason) {
      co_return std::unexpected(std::move(*reason));
    }
  }
  co_return started;
}

}  // namespace nrv
