#pragma once

// The agent-desktop engine: every desktop action is one or more short runs of the agent-desktop
// helper, each answering one JSON reply. The engine keeps no process of its own; what outlives a
// call is the table of element tokens handed to the agent and the picture frames that turn
// picture coordinates back into screen coordinates.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "nrv/base/json.hpp"
#include "nrv/computer/engine.hpp"
#include "nrv/computer/helper_runner.hpp"
#include "nrv/computer/platform.hpp"

namespace nrv {

// The limits of the engine's helper runs; tests shorten them.
struct AgentDesktopTimings {
  // One helper command when its tool names no other limit.
  std::chrono::milliseconds helper_limit{kHelperTimeout};
  // The permission probe.
  std::chrono::milliseconds permission_limit{10'000};
  // Each helper command of the clipboard restore after typing by pasting.
  std::chrono::milliseconds clipboard_restore_limit{3'000};
  // How long the target gets to read the clipboard after the paste keys, before it is restored.
  std::chrono::milliseconds paste_settle{150};
  // A launch, which may wait for a slow app to come up.
  std::chrono::milliseconds launch_limit{35'000};
};

// The version a start answers: the engine starts nothing, so there is nothing to ask.
inline constexpr std::string_view kAgentDesktopVersion = "1.4.0";

class AgentDesktopEngine final : public ComputerEngine {
 public:
  // Without a helper path the engine has no runner (every call fails with the component-missing
  // text after a start; permissions answer false without a process).
  AgentDesktopEngine(std::optional<std::filesystem::path> helper_path, Platform platform,
                     AgentDesktopTimings timings = {});
  // The same with a runner of the caller's choosing in place of one that starts `helper_path`.
  AgentDesktopEngine(std::filesystem::path helper_path, SharedHelperRunner runner,
                     Platform platform, AgentDesktopTimings timings = {});
  ~AgentDesktopEngine() override;

  std::string_view engine_name() const override { return "agent-desktop"; }
  // Marks the engine running as soon as it is called, before its result is awaited.
  boost::asio::awaitable<EngineStartResult> start_engine() override;
  bool is_running() const override;
  boost::asio::awaitable<EngineResult> call_tool(std::string tool, Json arguments,
                                                 CancellationToken cancel) override;
  // Marks the engine stopped as soon as it is called.
  boost::asio::awaitable<void> stop_engine() override;
  bool forgot_element_token(const Json& token) const override;
  boost::asio::awaitable<bool> permissions_granted() override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace nrv
