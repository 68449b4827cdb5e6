#pragma once

// The process's default engine: the agent-desktop engine when its desktop permissions are
// granted, the driver engine otherwise. It decides afresh on every start, so a person who grants
// the permissions later moves to the agent-desktop engine at the next start; every other
// operation goes to the engine picked last.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "nrv/computer/engine.hpp"

namespace nrv {

// The log target of the engines' own records.
inline constexpr std::string_view kEngineLogTarget = "nrv_computer::engine";

// Why the first engine's permissions are not granted, in its helper's own words; nothing when
// the helper gave no reason (or now says they are granted).
using NotGrantedReason = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

class SwitchingEngine final : public ComputerEngine {
 public:
  // `first` is the agent-desktop engine, `second` the driver engine; `first` is current until
  // the first start. `not_granted_reason`, when given, is asked only when the fallback's start
  // fails because its program is missing: that text would send the person to reinstall when the
  // real cause is the desktop's refusal, so the first helper's reason is answered instead.
  SwitchingEngine(SharedEngine first, SharedEngine second,
                  NotGrantedReason not_granted_reason = {});

  // The current engine's name.
  std::string_view engine_name() const override;
  boost::asio::awaitable<EngineStartResult> start_engine() override;
  bool is_running() const override;
  boost::asio::awaitable<EngineResult> call_tool(std::string tool, Json arguments,
                                                 CancellationToken cancel) override;
  // Stops only the current engine.
  boost::asio::awaitable<void> stop_engine() override;
  bool forgot_element_token(const Json& token) const override;

  // A reference of its own to the engine that operations go to now.
  SharedEngine current_engine() const;
  const SharedEngine& first() const { return first_; }
  const SharedEngine& second() const { return second_; }

 private:
  boost::asio::awaitable<EngineStartResult> start_with_fallback();

  const SharedEngine first_;
  const SharedEngine second_;
  const NotGrantedReason not_granted_reason_;
  mutable std::mutex mutex_;
  SharedEngine current_;
};

}  // namespace nrv
