#pragma once

// Runs the agent-browser helper once per command against the private browser's DevTools
// endpoint, and proves around each run that the browser is still the one that was checked. The
// endpoint's key reaches the helper in its environment alone (other users read every process's
// arguments), and the helper's own viewer server is switched off before it is given the browser.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nrv/base/json.hpp"
#include "nrv/computer/browser_config.hpp"
#include "nrv/computer/cancellation.hpp"

namespace nrv {

class BrowserSystem;

// How long one helper run may take.
inline constexpr std::chrono::milliseconds kBrowserStepLimit{40'000};
// The helper's session and namespace, and how long its background process waits for the next
// command before it leaves by itself.
inline constexpr std::string_view kHelperSession = "norvessa";
inline constexpr std::string_view kHelperIdleTimeoutMs = "900000";

inline constexpr std::string_view kBrowserEngineCouldntRun = "The browser engine couldn't run.";
inline constexpr std::string_view kBrowserStepTooLong = "The browser step took too long.";
inline constexpr std::string_view kBrowserStopped = "Stopped.";
inline constexpr std::string_view kBrowserChangedBefore =
    "The browser on this computer changed since it was checked, so nothing was done.";
inline constexpr std::string_view kBrowserChangedDuring =
    "The browser on this computer changed while the step ran, so it was stopped. It may or may "
    "not have happened.";
inline constexpr std::string_view kBrowserNoPageAnswer =
    "The browser didn't say what the page holds.";

inline constexpr std::string_view kAgentBrowserLogTarget = "nrv_computer::engine::agent_browser";

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

struct BrowserStepOptions {
  // Set for the helper after every inherited AGENT_BROWSER_ variable is removed.
  EnvPairs environment;
  std::optional<std::filesystem::path> working_folder;
  // Written to the helper's standard input; absent: it reads the null device.
  std::optional<std::string> input;
  CancellationToken cancel;
  // The run ends by then at the latest, as one that took too long; the runner's own limit still
  // caps it. Past it, no run starts.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// A finished run, whatever its exit code.
struct StepOutput {
  std::string stdout_text;  // decoded as UTF-8, U+FFFD for invalid sequences
  std::string stderr_text;
  bool success = false;  // exit code 0
};

using StepResult = std::expected<StepOutput, std::string>;

// What a helper run needs to reach the private browser.
struct BrowserSession {
  std::filesystem::path helper_program;
  std::filesystem::path helper_settings;  // agent-browser.json in the browser data folder
  std::string browser_id;
  std::uint16_t port = 0;
  // The endpoint's key; never written to a log, a file or an argument list.
  std::string key;
};

// One run of the helper's background process: tab names and element refs are its own numbering,
// handed out by its reads, and they end with it.
struct HelperDaemon {
  int pid = 0;
  std::uint64_t started = 0;  // clock ticks after boot
  bool operator==(const HelperDaemon&) const = default;
};

class BrowserRunner {
 public:
  virtual ~BrowserRunner() = default;
  virtual boost::asio::awaitable<StepResult> run_browser_step(std::filesystem::path program,
                                                              std::vector<std::string> arguments,
                                                              BrowserStepOptions options) = 0;
  // The background process that answers the session of `environment` now, if one runs. Runners
  // that start no real helper have none.
  virtual std::optional<HelperDaemon> running_daemon(const std::filesystem::path& program,
                                                     const EnvPairs& environment) {
    (void)program;
    (void)environment;
    return std::nullopt;
  }
  // Ends that background process, with whatever it was still doing on a page; whether one was
  // ended.
  virtual bool end_daemon(const std::filesystem::path& program, const EnvPairs& environment) {
    (void)program;
    (void)environment;
    return false;
  }
};

// The standard runner. A run that is cancelled, runs out of time or is abandoned kills the
// helper with everything it started and ends the helper's background process of the run's
// session, so nothing goes on acting after the step has been answered; the next run starts it
// again. A run that ends by itself leaves that process to wait for the next command.
std::shared_ptr<BrowserRunner> make_browser_runner(
    std::chrono::milliseconds limit = kBrowserStepLimit);

// The variables of the helper's environment.
EnvPairs browser_helper_env(const std::filesystem::path& settings_file);

// "ws://127.0.0.1:<port>/devtools/browser/<id>"
std::string helper_browser_address(std::uint16_t port, std::string_view browser_id);

// The helper's variable that carries the endpoint's key, and its value: a JSON object of the
// headers the helper sends on its WebSocket handshake.
inline constexpr std::string_view kHelperHeadersVariable = "AGENT_BROWSER_CDP_HEADERS";
std::string helper_key_headers(std::string_view key);

// Runs the helper when the browser on the port still has the expected id, and checks the id
// again afterwards. The run's environment gets the endpoint's key.
boost::asio::awaitable<StepResult> check_browser_unchanged(
    BrowserSystem& system, BrowserRunner& runner, std::filesystem::path program,
    std::vector<std::string> arguments, BrowserStepOptions options, std::string expected_id,
    std::uint16_t port);

// One helper command whose JSON answer is needed: its "data" (null when absent).
boost::asio::awaitable<std::expected<Json, std::string>> call_browser_helper(
    const BrowserConfig& config, const BrowserSession& session, std::vector<std::string> words,
    CancellationToken cancel);

// Ends the helper's background process of `session` (found through its recorded process id
// under the helper's run folder for this environment), provided that process is still `program`
// run by this user as that session's background process. Returns whether one was ended.
bool end_helper_daemon(const std::filesystem::path& program, const EnvPairs& environment);
// That same process, found the same way, without ending it.
std::optional<HelperDaemon> find_helper_daemon(const std::filesystem::path& program,
                                               const EnvPairs& environment);

}  // namespace nrv
