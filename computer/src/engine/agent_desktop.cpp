/*
 * Desktop engine that hands tool calls to a separate helper program. Both constructors fill one
 * shared State. start_engine and stop_engine only flip its running flag, and call_tool refuses
 * while the flag is clear or when no helper exists, otherwise passing the call on to
 * dispatch_desktop_tool. Coroutines copy the State pointer so it stays alive across their awaits.
 * permissions_granted asks the helper directly, whether or not the engine runs.
 */
#include "nrv/computer/agent_desktop.hpp"

#include <atomic>
#include <system_error>
#include <utility>

// At -O2 GCC 12 sees a "potential null pointer dereference" inside Asio's io_context executor
// (the executor's context pointer, never null there); it is Asio's code, not ours.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <boost/asio/use_awaitable.hpp>

#include "engine/desktop_helper.hpp"
#include "engine/desktop_tools.hpp"
#include "engine/element_tree.hpp"
#include "nrv/computer/helper_calls.hpp"

namespace nrv {

namespace asio = boost::asio;
using namespace desktop_detail;

// Shared by the engine object and any coroutine it started, through shared_ptr copies.
struct AgentDesktopEngine::State {
  std::optional<std::filesystem::path> helper_path;
  // Present exactly when helper_path is.
  std::shared_ptr<DesktopHelper> helper;
  // Set by start_engine and cleared by stop_engine; atomic, so it may be read while another thread
  // flips it.
  std::atomic<bool> running{false};
};

namespace {

// The helper's app lookup always goes to query_app_paths, the App Paths registry reader; no branch
// here depends on the platform.
std::shared_ptr<DesktopHelper> make_helper(SharedHelperRunner runner, Platform platform,
                                           AgentDesktopTimings timings) {
  auto helper = std::make_shared<DesktopHelper>();
  helper->runner = std::move(runner);
  helper->platform = platform;
  helper->timings = timings;
  helper->app_paths = [](const std::string& executable) { return query_app_paths(executable); };
  return helper;
}

asio::awaitable<EngineStartResult> answer_version() { co_return std::string(kAgentDesktopVersion); }

asio::awaitable<void> nothing_to_stop() { co_return; }

}  // namespace

AgentDesktopEngine::AgentDesktopEngine(std::optional<std::filesystem::path> helper_path,
                                       Platform platform, AgentDesktopTimings timings)
    : state_(std::make_shared<State>()) {
  // Without a helper path no helper is made, and every tool call then answers kEngineMissing.
  if (helper_path) {
    state_->helper =
        make_helper(std::make_shared<DesktopHelperRunner>(*helper_path, timings.helper_limit),
                    platform, timings);
  }
  state_->helper_path = std::move(helper_path);
}

// The injected runner is used as given, so here the helper and its path are both always present.
AgentDesktopEngine::AgentDesktopEngine(std::filesystem::path helper_path, SharedHelperRunner runner,
                                       Platform platform, AgentDesktopTimings timings)
    : state_(std::make_shared<State>()) {
  state_->helper = make_helper(std::move(runner), platform, timings);
  state_->helper_path = std::move(helper_path);
}

AgentDesktopEngine::~AgentDesktopEngine() = default;

// Not a coroutine: the flag changes when the start is asked for, not when it is awaited.
asio::awaitable<EngineStartResult> AgentDesktopEngine::start_engine() {
  // The previous value is ignored; starting twice has the same effect as starting once.
  state_->running.exchange(true);
  return answer_version();
}

asio::awaitable<void> AgentDesktopEngine::stop_engine() {
  state_->running.exchange(false);
  return nothing_to_stop();
}

bool AgentDesktopEngine::is_running() const { return state_->running.load(); }

// True only for a running engine with a helper whose element lookup no longer knows the token.
bool AgentDesktopEngine::forgot_element_token(const Json& token) const {
  // A stopped engine or one without a helper answers every call with its own failure instead.
  if (!state_->running.load() || !state_->helper) {
    return false;
  }
  return !lookup_element_ref(*state_->helper, token).has_value();
}

asio::awaitable<EngineResult> AgentDesktopEngine::call_tool(std::string tool, Json arguments,
                                                            CancellationToken cancel) {
  // The copy keeps State alive across the await even if the engine is destroyed meanwhile.
  auto state = state_;
  if (!state->running.load()) {
    co_return std::unexpected(std::string(kEngineNotRunning));
  }
  if (!state->helper) {
    co_return std::unexpected(std::string(kEngineMissing));
  }
  co_return co_await dispatch_desktop_tool(state->helper, std::move(tool), std::move(arguments),
                                           std::move(cancel));
}

// False without a helper path, when that path is not a regular file (an error during the check
// counts the same), or when the helper's "permissions" reply does not say granted. The helper run
// is limited by the permission_limit timing.
asio::awaitable<bool> AgentDesktopEngine::permissions_granted() {
  auto state = state_;
  if (!state->helper_path || !state->helper) {
    co_return false;
  }
  std::error_code error;
  if (!std::filesystem::is_regular_file(*state->helper_path, error)) {
    co_return false;
  }
  HelperRunOptions options;
  options.timeout = state->helper->timings.permission_limit;
  std::vector<std::string> command{"permissions"};
  const Envelope reply =
      co_await state->helper->runner->run_helper(std::move(command), std::move(options));
  co_return permissions_say_granted(reply);
}

}  // namespace nrv
