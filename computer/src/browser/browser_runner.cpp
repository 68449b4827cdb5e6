#include "nrv/computer/browser_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <variant>

// At -O2 GCC 12 sees a "potential null pointer dereference" inside Asio's io_context executor
// (the executor's context pointer, never null there); it is Asio's code, not ours.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/lossy_utf8.hpp"
#include "nrv/base/file_text.hpp"
#include "nrv/base/log.hpp"
#include "nrv/base/private_folders.hpp"
#include "nrv/base/product.hpp"
#include "nrv/base/state_file.hpp"
#include "nrv/base/unique_fd.hpp"
#include "nrv/base/xdg.hpp"
#include "nrv/computer/browser_system.hpp"
#include "nrv/computer/cancellation_asio.hpp"
#include "nrv/computer/process.hpp"
#include "nrv/computer/process_asio.hpp"
#include "nrv/computer/unicode_text.hpp"

namespace nrv {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The value a variable has for the helper: set by the run, else inherited (unless removed).
std::optional<std::string> helper_variable(const EnvPairs& environment, std::string_view name) {
  std::optional<std::string> value;
  for (const auto& [key, text] : environment) {
    if (key == name) {
      value = text;
    }
  }
  if (value || name.starts_with("AGENT_BROWSER_")) {
    return value;
  }
  if (const char* inherited = std::getenv(std::string(name).c_str())) {
    return std::string(inherited);
  }
  return std::nullopt;
}

// The helper's run files in the browser's data folder, named from that folder, where every run
// of the helper works.
constexpr std::string_view kHelperRunFolder = "agent-browser";

// Where the helper keeps its run files: its socket folder (a relative one in its working folder,
// the folder of its settings), else the runtime folder's "agent-browser", else ".agent-browser"
// in the home folder.
std::optional<fs::path> helper_run_root(const EnvPairs& environment) {
  if (auto dir = helper_variable(environment, "AGENT_BROWSER_SOCKET_DIR"); dir && !dir->empty()) {
    const fs::path root(*dir);
    if (root.is_absolute()) {
      return root;
    }
    const auto settings = helper_variable(environment, "AGENT_BROWSER_CONFIG");
    if (!settings || settings->empty()) {
      return std::nullopt;
    }
    return fs::path(*settings).parent_path() / root;
  }
  if (auto runtime = helper_variable(environment, "XDG_RUNTIME_DIR");
      runtime && !runtime->empty()) {
    return fs::path(*runtime) / "agent-browser";
  }
  if (auto home = helper_variable(environment, "HOME"); home && !home->empty()) {
    return fs::path(*home) / ".agent-browser";
  }
  return std::nullopt;
}

// Ends the session's background process when a run is left unfinished, however it is left.
class DaemonStop {
 public:
  DaemonStop(fs::path program, EnvPairs environment)
      : program_(std::move(program)), environment_(std::move(environment)) {}
  DaemonStop(const DaemonStop&) = delete;
  DaemonStop& operator=(const DaemonStop&) = delete;
  ~DaemonStop() {
    if (armed_) {
      end_helper_daemon(program_, environment_);
    }
  }
  void disarm() { armed_ = false; }

 private:
  fs::path program_;
  EnvPairs environment_;
  bool armed_ = true;
};

class ProcessBrowserRunner final : public BrowserRunner {
 public:
  explicit ProcessBrowserRunner(std::chrono::milliseconds limit) : limit_(limit) {}

  asio::awaitable<StepResult> run_browser_step(fs::path program, std::vector<std::string> arguments,
                                               BrowserStepOptions options) override {
    // The helper's background process opens its viewer server (a loopback port that answers
    // anyone with the pages and takes their input) as it starts. It is switched off by a run
    // that gives the helper no browser, before any run that does.
    const bool gives_browser =
        std::find(arguments.begin(), arguments.end(), "--cdp") != arguments.end();
    if (gives_browser && !viewer_off(program, options.environment)) {
      std::vector<std::string> words{"--json", "stream", "disable"};
      BrowserStepOptions quiet;
      quiet.environment = options.environment;
      quiet.working_folder = options.working_folder;
      quiet.cancel = options.cancel;
      quiet.deadline = options.deadline;
      StepResult switched = co_await run_once(program, std::move(words), std::move(quiet));
      if (!switched) {
        co_return switched;
      }
      const auto daemon = find_helper_daemon(program, options.environment);
      if (!switched->success || !daemon) {
        co_return std::unexpected(std::string(kBrowserEngineCouldntRun));
      }
      std::lock_guard guard(mutex_);
      viewer_off_ = *daemon;
    }
    co_return co_await run_once(std::move(program), std::move(arguments), std::move(options));
  }

  asio::awaitable<StepResult> run_once(fs::path program, std::vector<std::string> arguments,
                                       BrowserStepOptions options) {
    using namespace asio::experimental::awaitable_operators;

    std::chrono::steady_clock::duration limit = limit_;
    if (options.deadline) {
      limit = std::min(limit, *options.deadline - std::chrono::steady_clock::now());
      if (limit <= std::chrono::steady_clock::duration::zero()) {
        co_return std::unexpected(std::string(kBrowserStepTooLong));
      }
    }
    SpawnOptions spawn;
    spawn.program = program.native();
    spawn.args = std::move(arguments);
    spawn.cwd = options.working_folder;
    spawn.stdin_mode = options.input ? Stdio::Pipe : Stdio::Null;
    spawn.env_remove_prefixes = {"AGENT_BROWSER_"};
    spawn.env_set = options.environment;
    // Under a keeper, so a background process this run starts goes with it when it is killed.
    spawn.keeper = true;
    auto child = spawn_process(spawn);
    if (!child) {
      co_return std::unexpected(std::string(kBrowserEngineCouldntRun));
    }
    DaemonStop daemon_stop(program, options.environment);

    auto executor = co_await asio::this_coro::executor;
    if (options.input) {
      asio::co_spawn(executor, write_and_close(child->take_stdin(), std::move(*options.input)),
                     asio::detached);
    }
    asio::steady_timer timer(executor, limit);
    auto finished = co_await (collect_output(*child) || timer.async_wait(asio::use_awaitable) ||
                              wait_cancelled(options.cancel));
    if (finished.index() == 1) {
      co_return std::unexpected(std::string(kBrowserStepTooLong));
    }
    if (finished.index() == 2) {
      co_return std::unexpected(std::string(kBrowserStopped));
    }
    daemon_stop.disarm();
    auto& collected = std::get<0>(finished);
    if (!collected) {
      co_return std::unexpected(std::string(kBrowserEngineCouldntRun));
    }
    StepOutput output;
    output.stdout_text = engine_detail::utf8_lossy(collected->stdout_bytes);
    output.stderr_text = engine_detail::utf8_lossy(collected->stderr_bytes);
    output.success = collected->status.code == 0;
    co_return output;
  }

  std::optional<HelperDaemon> running_daemon(const fs::path& program,
                                             const EnvPairs& environment) override {
    return find_helper_daemon(program, environment);
  }

  bool end_daemon(const fs::path& program, const EnvPairs& environment) override {
    return end_helper_daemon(program, environment);
  }

 private:
  // Whether the background process that answers this session now is one whose viewer was
  // switched off.
  bool viewer_off(const fs::path& program, const EnvPairs& environment) {
    const auto daemon = find_helper_daemon(program, environment);
    std::lock_guard guard(mutex_);
    return daemon && viewer_off_ == daemon;
  }

  std::chrono::milliseconds limit_;
  std::mutex mutex_;
  std::optional<HelperDaemon> viewer_off_;
};

}  // namespace

std::shared_ptr<BrowserRunner> make_browser_runner(std::chrono::milliseconds limit) {
  return std::make_shared<ProcessBrowserRunner>(limit);
}

namespace {

// When the process started, in clock ticks after boot: with its number, what tells it from a
// later process that got the same number.
std::optional<std::uint64_t> process_start(const fs::path& proc) {
  auto stat = read_whole_file(proc / "stat");
  if (!stat) {
    return std::nullopt;
  }
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) {
    return std::nullopt;
  }
  // The fields after the name start with the third, the state; the start time is the 22nd.
  std::size_t at = close + 1;
  for (int field = 3; field < 22; ++field) {
    at = stat->find(' ', at + 1);
    if (at == std::string::npos) {
      return std::nullopt;
    }
  }
  std::uint64_t ticks = 0;
  const char* begin = stat->data() + at + 1;
  const char* end = stat->data() + stat->size();
  if (std::from_chars(begin, end, ticks).ec != std::errc{}) {
    return std::nullopt;
  }
  return ticks;
}

// How long ending the helper's background process waits for it to be gone.
constexpr std::chrono::milliseconds kHelperDaemonEndWait{2'000};

// A process id in decimal and a line break; a file at its place that is larger is not the
// helper's.
constexpr std::size_t kPidFileLimit = 64;

struct FoundDaemon {
  UniqueFd pidfd;
  HelperDaemon id;
};

std::optional<FoundDaemon> locate_helper_daemon(const fs::path& program,
                                                const EnvPairs& environment) {
  const auto root = helper_run_root(environment);
  const auto session = helper_variable(environment, "AGENT_BROWSER_SESSION");
  const auto space = helper_variable(environment, "AGENT_BROWSER_NAMESPACE");
  if (!root || !session || !space || session->empty() || space->empty() ||
      session->find('/') != std::string::npos || space->find('/') != std::string::npos) {
    return std::nullopt;
  }
  const fs::path pid_file = *root / "namespaces" / *space / "run" / (*session + ".pid");
  auto text = read_state_text(pid_file, kPidFileLimit);
  if (!text) {
    return std::nullopt;
  }
  const std::string_view trimmed = trim_unicode(*text);
  int pid = 0;
  if (std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), pid).ec != std::errc{} ||
      pid <= 1) {
    return std::nullopt;
  }
  // Held open first, so the checks below and the kill reach the same process even if the
  // recorded one ends and its number passes to another in between.
  UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    return std::nullopt;
  }
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  if (!is_own_process(static_cast<std::uint32_t>(pid))) {
    return std::nullopt;
  }
  std::error_code error;
  const fs::path image = fs::read_symlink(proc / "exe", error);
  const fs::path expected = fs::canonical(program, error);
  if (error || image != expected) {
    return std::nullopt;
  }
  auto environ_text = read_whole_file(proc / "environ");
  if (!environ_text) {
    return std::nullopt;
  }
  const std::string wanted_session = "AGENT_BROWSER_SESSION=" + *session;
  bool daemon = false;
  bool same_session = false;
  std::size_t start = 0;
  while (start < environ_text->size()) {
    std::size_t end = environ_text->find('\0', start);
    if (end == std::string::npos) {
      end = environ_text->size();
    }
    const std::string_view entry(environ_text->data() + start, end - start);
    daemon = daemon || entry == "AGENT_BROWSER_DAEMON=1";
    same_session = same_session || entry == wanted_session;
    start = end + 1;
  }
  if (!daemon || !same_session) {
    return std::nullopt;
  }
  // The background mode: the helper started again with no arguments at all.
  auto command_line = read_whole_file(proc / "cmdline");
  if (!command_line || command_line->empty() ||
      command_line->find('\0') != command_line->size() - 1) {
    return std::nullopt;
  }
  // Started by a run of this program, it works in the browser's data folder, which holds the
  // helper's settings: a background process of the same helper that another program of this
  // user started works elsewhere.
  const auto settings = helper_variable(environment, "AGENT_BROWSER_CONFIG");
  if (!settings || settings->empty()) {
    return std::nullopt;
  }
  const fs::path folder = fs::read_symlink(proc / "cwd", error);
  const fs::path data_folder = fs::canonical(fs::path(*settings).parent_path(), error);
  if (error || folder != data_folder) {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> started = process_start(proc);
  if (!started) {
    return std::nullopt;
  }
  return FoundDaemon{std::move(pidfd), HelperDaemon{pid, *started}};
}

}  // namespace

std::optional<HelperDaemon> find_helper_daemon(const fs::path& program,
                                               const EnvPairs& environment) {
  auto found = locate_helper_daemon(program, environment);
  if (!found) {
    return std::nullopt;
  }
  return found->id;
}

// Provided the recorded process is still `program` run by this user as the session's background
// process (no arguments, the background mark and the session in its environment), working in
// the folder of the environment's settings file (the browser's data folder). Gone by the answer,
// unless it outlasts kHelperDaemonEndWait.
bool end_helper_daemon(const fs::path& program, const EnvPairs& environment) {
  auto found = locate_helper_daemon(program, environment);
  if (!found || syscall(SYS_pidfd_send_signal, found->pidfd.get(), SIGKILL, nullptr, 0) != 0) {
    return false;
  }
  // Gone, and its socket closed, before the next run looks for a background process to ask.
  pollfd ended{found->pidfd.get(), POLLIN, 0};
  (void)poll(&ended, 1, static_cast<int>(kHelperDaemonEndWait.count()));
  return true;
}

namespace {

// The longest path a Unix socket may have (its address holds 108 bytes, the closing NUL among
// them), and the socket's path below the runtime folder the helper is given.
constexpr std::size_t kSocketPathLimit = 107;
std::string helper_socket_tail() {
  return fmt::format("/agent-browser/namespaces/{}/run/{}.sock", kHelperSession, kHelperSession);
}

bool socket_fits(const fs::path& runtime) {
  return runtime.native().size() + helper_socket_tail().size() <= kSocketPathLimit;
}

// Where the helper keeps its socket and records: in its runtime folder ("agent-browser" inside
// it), the inherited one when it is the user's own and private. In a runtime folder that others
// may write in, another user could make "agent-browser" first and take the helper's commands, the
// browser's address among them, in its place; so the helper is given a private folder of the
// user's own instead, in the temporary folder, else under the state folder (where no other user
// can make it first). A socket's path is short: where each of those is too long (a long home or
// temporary folder), the helper keeps them in the browser's data folder (private, and the folder
// every run of the helper works in), named from there.
EnvPairs helper_run_place() {
  if (const std::optional<fs::path> runtime = private_runtime_folder();
      runtime && socket_fits(*runtime)) {
    return {};
  }
  if (auto temporary = private_temporary_folder(kIdentifier);
      temporary && socket_fits(*temporary)) {
    return {{"XDG_RUNTIME_DIR", temporary->native()}};
  }
  fs::path own = xdg_state_home() / kIdentifier;
  if (socket_fits(own) && create_private_folders(own) && is_private_folder(own)) {
    return {{"XDG_RUNTIME_DIR", own.native()}};
  }
  return {{"AGENT_BROWSER_SOCKET_DIR", std::string(kHelperRunFolder)}};
}

}  // namespace

EnvPairs browser_helper_env(const fs::path& settings_file) {
  EnvPairs environment{{"AGENT_BROWSER_SESSION", std::string(kHelperSession)},
                       {"AGENT_BROWSER_NAMESPACE", std::string(kHelperSession)},
                       {"AGENT_BROWSER_CONTENT_BOUNDARIES", "1"},
                       {"AGENT_BROWSER_NO_VERSION_CHECK", "1"},
                       {"AGENT_BROWSER_IDLE_TIMEOUT_MS", std::string(kHelperIdleTimeoutMs)},
                       // The page's dialogs, the warning before leaving a page among them, are the
                       // assistant's to answer, never answered unseen.
                       {"AGENT_BROWSER_NO_AUTO_DIALOG", "1"},
                       {"AGENT_BROWSER_CONFIG", settings_file.native()}};
  for (auto& variable : helper_run_place()) {
    environment.push_back(std::move(variable));
  }
  return environment;
}

std::string helper_browser_address(std::uint16_t port, std::string_view browser_id) {
  return fmt::format("ws://127.0.0.1:{}/devtools/browser/{}", port, browser_id);
}

std::string helper_key_headers(std::string_view key) {
  return write_json(Json{{std::string(kBrowserKeyHeader), std::string(key)}});
}

asio::awaitable<StepResult> check_browser_unchanged(BrowserSystem& system, BrowserRunner& runner,
                                                    fs::path program,
                                                    std::vector<std::string> arguments,
                                                    BrowserStepOptions options,
                                                    std::string expected_id, std::uint16_t port) {
  const std::optional<std::string> before = co_await system.devtools_browser_id(port);
  const std::optional<BrowserEndpoint> endpoint = system.running_browser();
  if (!before || *before != expected_id || !endpoint || endpoint->port != port) {
    log_warn(kAgentBrowserLogTarget, "computer-browser-changed-before-call");
    co_return std::unexpected(std::string(kBrowserChangedBefore));
  }
  options.environment.emplace_back(std::string(kHelperHeadersVariable),
                                   helper_key_headers(endpoint->key));
  StepResult result = co_await runner.run_browser_step(std::move(program), std::move(arguments),
                                                       std::move(options));
  const std::optional<std::string> after = co_await system.devtools_browser_id(port);
  if (!after || *after != expected_id) {
    log_warn(kAgentBrowserLogTarget, "computer-browser-changed-during-call");
    co_return std::unexpected(std::string(kBrowserChangedDuring));
  }
  co_return result;
}

asio::awaitable<std::expected<Json, std::string>> call_browser_helper(
    const BrowserConfig& config, const BrowserSession& session, std::vector<std::string> words,
    CancellationToken cancel) {
  std::vector<std::string> arguments{
      "--cdp", helper_browser_address(session.port, session.browser_id), "--json"};
  arguments.insert(arguments.end(), std::make_move_iterator(words.begin()),
                   std::make_move_iterator(words.end()));
  BrowserStepOptions options;
  options.environment = browser_helper_env(session.helper_settings);
  options.working_folder = config.data_dir;
  options.cancel = std::move(cancel);
  StepResult result = co_await check_browser_unchanged(
      *config.system, *config.runner, session.helper_program, std::move(arguments),
      std::move(options), session.browser_id, session.port);
  if (!result) {
    co_return std::unexpected(std::move(result.error()));
  }
  auto answer = read_json(trim_unicode(result->stdout_text));
  if (!answer || !answer->is_object()) {
    co_return std::unexpected(std::string(kBrowserNoPageAnswer));
  }
  const Json* success = json_map_get(*answer, "success");
  if (success == nullptr || !success->is_boolean() || !success->get<bool>()) {
    co_return std::unexpected(std::string(kBrowserNoPageAnswer));
  }
  const Json* data = json_map_get(*answer, "data");
  co_return data == nullptr ? Json(nullptr) : *data;
}

}  // namespace nrv
