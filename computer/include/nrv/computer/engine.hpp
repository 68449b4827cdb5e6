#pragma once

// The desktop-control engine interface. Every desktop action (screenshots, reading windows,
// clicks, typing, keys, scrolling, apps, the clipboard) goes through one of these; the relay
// holds the process's engine for its whole life.
//
// Waiting operations are coroutines on the relay's Asio executor. Only the light awaitable
// header comes in here; implementations include the rest of Asio in their own sources.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "nrv/base/json.hpp"
#include "nrv/computer/cancellation.hpp"
#include "nrv/computer/engine_outcome.hpp"

namespace nrv {

// Success carries the helper's version text, failure a sentence for the agent.
using EngineStartResult = std::expected<std::string, std::string>;

// A type_text argument that is true when the text is a saved secret (a vault fill): the engine
// remembers the field and hides what it holds, and the secret's text, in every later read.
inline constexpr std::string_view kSavedSecretArgument = "saved_secret";

// The answer to an element token from a read the engine no longer honours.
inline constexpr std::string_view kOldReadText =
    "That control is from an old read of the window. Read the window again and use its new "
    "tokens.";

// Engines are shared (std::shared_ptr) and accept calls from several tasks at once; each keeps
// its mutable state behind its own locks. The caller keeps its shared_ptr alive until a call's
// coroutine has finished.
class ComputerEngine {
 public:
  virtual ~ComputerEngine() = default;

  // The engine's name as static text ("agent-desktop", "cua-driver"). Never waits.
  virtual std::string_view engine_name() const = 0;

  // Starts the engine; on an engine that already runs, answers its version and starts nothing.
  virtual boost::asio::awaitable<EngineStartResult> start_engine() = 0;

  // Whether the engine runs. Never waits; takes only short locks.
  virtual bool is_running() const = 0;

  // Runs one tool. Cancelling `cancel` ends the call at once. Never starts the engine:
  // on a stopped engine it fails with kEngineNotRunning.
  virtual boost::asio::awaitable<EngineResult> call_tool(std::string tool, Json arguments,
                                                         CancellationToken cancel) = 0;

  // Stops the engine; does nothing on a stopped one.
  virtual boost::asio::awaitable<void> stop_engine() = 0;

  // True when the engine keeps element tokens itself and `token` is not among those it still
  // honours, so a step naming it cannot run. Engines that keep no tokens answer false. Never
  // waits; takes only short locks.
  virtual bool forgot_element_token(const Json& token) const {
    (void)token;
    return false;
  }

  // Whether the desktop permissions the engine needs are granted; by default yes.
  virtual boost::asio::awaitable<bool> permissions_granted() { co_return true; }
};

using SharedEngine = std::shared_ptr<ComputerEngine>;

}  // namespace nrv
