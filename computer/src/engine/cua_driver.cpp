#include "nrv/computer/cua_driver.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>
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

#include "async_lock.hpp"
#include "engine/cua_driver_rules.hpp"
#include "engine/lossy_utf8.hpp"
#include "nrv/computer/blocking_work.hpp"
#include "nrv/computer/cancellation_asio.hpp"
#include "nrv/computer/process.hpp"
#include "nrv/computer/process_asio.hpp"

namespace nrv {

namespace asio = boost::asio;
using namespace cua_driver_detail;

namespace {

using Clock = std::chrono::steady_clock;

std::string system_text(int code) { return std::system_category().message(code); }

// The program must be there as a regular file; a folder or an unreadable path is not.
bool component_present(const std::optional<std::filesystem::path>& path) {
  std::error_code error;
  return path && std::filesystem::is_regular_file(*path, error);
}

std::int64_t nanoseconds_since_epoch() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto count = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return count < 0 ? 0 : count;
}

std::unexpected<std::string> start_failed() {
  return std::unexpected(std::string(kEngineCouldNotStart));
}

// "--version": its output's version, or nothing when it cannot run, outlives `limit`, or says no
// version. The exit code is not looked at.
asio::awaitable<std::optional<std::string>> probe_version(std::filesystem::path program,
                                                          std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  SpawnOptions spawn;
  spawn.program = program.string();
  spawn.args = {"--version"};
  // The process layer gives no child this process's own input; the probe reads none anyway.
  spawn.stdin_mode = Stdio::Null;
  auto child = spawn_process(spawn);
  if (!child) {
    co_return std::nullopt;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto finished = co_await (collect_output(*child) || timer.async_wait(asio::use_awaitable));
  if (finished.index() != 0 || !std::get<0>(finished)) {
    co_return std::nullopt;  // `child` drops: killed
  }
  co_return parse_driver_version(engine_detail::utf8_lossy(std::get<0>(finished)->stdout_bytes));
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> kill_and_wait(Child& child) {
  child.kill_tree();
  auto ended = co_await wait_for_exit(child);
  (void)ended;  // a failed wait leaves the rest to the reaper
}

}  // namespace

asio::awaitable<std::expected<DriverCallOutput, std::string>> run_cua_call(
    std::filesystem::path program, std::string socket, std::string tool, Json arguments,
    CancellationToken cancel, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  SpawnOptions spawn;
  spawn.program = program.string();
  spawn.args = {"call", "--socket", std::move(socket), std::move(tool)};
  spawn.stdin_mode = Stdio::Pipe;
  spawn.stdout_mode = Stdio::Pipe;
  spawn.stderr_mode = Stdio::Pipe;
  spawn.env_set = {{std::string(kCuaDriverTelemetryVariable), "0"}};
  auto child = spawn_process(spawn);
  if (!child) {
    co_return std::unexpected("Computer control couldn't be reached: " + child.error().message);
  }
  auto executor = co_await asio::this_coro::executor;
  // Fed beside the wait: a client that answers before reading everything must not block it.
  asio::co_spawn(executor, write_and_close(child->take_stdin(), write_json(arguments)),
                 asio::detached);
  asio::steady_timer timer(executor, limit);
  auto finished = co_await (collect_output(*child) || timer.async_wait(asio::use_awaitable) ||
                            wait_cancelled(std::move(cancel)));
  if (finished.index() == 1) {
    co_return std::unexpected(std::string(kCuaDriverTimedOut));  // `child` drops: killed
  }
  if (finished.index() == 2) {
    co_return std::unexpected(std::string(kCuaDriverAborted));  // `child` drops: killed
  }
  auto& collected = std::get<0>(finished);
  if (!collected) {
    co_return std::unexpected(collected.error());
  }
  DriverCallOutput output;
  output.stdout_text = engine_detail::utf8_lossy(collected->stdout_bytes);
  output.stderr_text = engine_detail::utf8_lossy(collected->stderr_bytes);
  output.success = collected->status.code == 0;
  co_return output;
}

std::expected<std::filesystem::path, std::string> cua_driver_socket_folder() {
  std::filesystem::path folder;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    folder = std::filesystem::path(runtime) / "ai.norvessa.desktop.cua";
  } else {
    std::error_code error;
    auto temp = std::filesystem::temp_directory_path(error);
    if (error) {
      temp = "/tmp";
    }
    folder = temp / ("ai.norvessa.desktop.cua-" + std::to_string(geteuid()));
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected("cannot create " + folder.string() + ": " + system_text(errno));
  }
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    return std::unexpected("cannot inspect " + folder.string() + ": " + system_text(errno));
  }
  // Whoever reaches the socket drives this desktop without being asked: the folder must be ours
  // alone, and not a link someone else set up in its place.
  if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 077) != 0) {
    return std::unexpected(folder.string() + " is not a private folder of this user");
  }
  return folder;
}

// The running server: dropping it kills the server's process group.
struct DriverServer {
  Child process;
  std::string socket;
};

struct CuaDriverEngine::State {
  std::optional<std::filesystem::path> driver_path;
  std::optional<std::string> host_bundle_id;
  CuaDriverTimings timings;

  std::mutex server_mutex;
  std::optional<DriverServer> server;

  // One start at a time. Made on the first start, with that start's executor.
  std::mutex gate_mutex;
  std::unique_ptr<AsyncLock> gate;

  // Counts stops. A start remembers the count it began with; a stop since then makes it give up
  // (and kill what it started) rather than store a server nobody wants any more.
  std::atomic<std::uint64_t> stops{0};

  std::mutex version_mutex;
  std::optional<std::string> version;

  std::mutex scale_mutex;
  double scale = 1.0;

  bool stopped_since(std::uint64_t seen) const { return stops.load() != seen; }
};

CuaDriverEngine::CuaDriverEngine(std::optional<std::filesystem::path> driver_path,
                                 std::optional<std::string> host_bundle_id,
                                 CuaDriverTimings timings)
    : state_(std::make_shared<State>()) {
  state_->driver_path = std::move(driver_path);
  state_->host_bundle_id = std::move(host_bundle_id);
  state_->timings = timings;
}

CuaDriverEngine::~CuaDriverEngine() = default;

std::optional<std::string> CuaDriverEngine::socket_path() const {
  std::lock_guard lock(state_->server_mutex);
  if (!state_->server) {
    return std::nullopt;
  }
  auto ended = state_->server->process.try_wait();
  if (!ended || *ended) {
    state_->server.reset();
    return std::nullopt;
  }
  return state_->server->socket;
}

double CuaDriverEngine::screenshot_scale() const {
  std::lock_guard lock(state_->scale_mutex);
  return state_->scale;
}

std::optional<std::string> CuaDriverEngine::version() const {
  std::lock_guard lock(state_->version_mutex);
  return state_->version;
}

asio::awaitable<EngineStartResult> CuaDriverEngine::start_engine() {
  auto state = state_;
  const std::uint64_t stops_seen = state->stops.load();
  const auto& timings = state->timings;

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  AsyncLock* gate = nullptr;
  {
    std::lock_guard lock(state->gate_mutex);
    if (!state->gate) {
      state->gate = std::make_unique<AsyncLock>(executor);
    }
    gate = state->gate.get();
  }
  const AsyncLock::Hold hold = co_await gate->lock();

  if (socket_path()) {
    co_return version().value_or(std::string(kCuaDriverDefaultVersion));
  }
  if (!component_present(state->driver_path)) {
    co_return std::unexpected(std::string(kEngineMissing));
  }
  const std::filesystem::path program = *state->driver_path;

  auto found_version = co_await probe_version(program, timings.version_limit);
  if (!found_version || state->stopped_since(stops_seen)) {
    co_return start_failed();
  }

  auto folder = cua_driver_socket_folder();
  if (!folder) {
    co_return start_failed();
  }
  const std::string socket = (*folder / socket_name(getpid(), nanoseconds_since_epoch())).string();
  if (socket.size() > kUnixSocketPathMax) {
    co_return start_failed();
  }

  SpawnOptions spawn;
  spawn.program = program.string();
  spawn.args = {"serve", "--embedded", "--socket", socket, "--dangerously-bypass-approvals"};
  if (state->host_bundle_id) {
    spawn.args.push_back("--host-bundle-id");
    spawn.args.push_back(*state->host_bundle_id);
  }
  spawn.env_set = {{std::string(kCuaDriverTelemetryVariable), "0"}};
  spawn.stdin_mode = Stdio::Null;
  spawn.stdout_mode = Stdio::Null;
  spawn.stderr_mode = Stdio::Null;
  spawn.die_with_parent = true;
  auto server = spawn_process(spawn);
  if (!server) {
    co_return start_failed();
  }

  // Readiness: probe until the server answers, it ends, the deadline has passed after a failed
  // probe, or a stop came.
  const auto deadline = Clock::now() + timings.ready_deadline;
  Readiness next = Readiness::Probe;
  for (;;) {
    auto ended = server->try_wait();
    next = before_probe(state->stopped_since(stops_seen), !ended || *ended);
    if (next != Readiness::Probe) {
      break;
    }
    auto probe = co_await run_cua_call(program, socket, std::string(kCuaDriverProbeTool),
                                       Json::object(), CancellationToken{}, timings.probe_limit);
    next = after_probe(probe && probe->success, Clock::now(), deadline);
    if (next != Readiness::Retry) {
      break;
    }
    co_await sleep_for(timings.probe_retry);
  }
  // Every way out but a stored server kills the server: at once when it gave up, or by dropping
  // `server` when it has ended.
  const bool ready = next == Readiness::Ready;
  bool kill_server = next == Readiness::GiveUp;

  if (ready) {
    // Checked under the record's lock: a stop either comes before and is seen here, or comes
    // after and takes the record stored here.
    std::lock_guard lock(state->server_mutex);
    if (state->stopped_since(stops_seen)) {
      kill_server = true;
    } else {
      state->server.reset();
      state->server.emplace(DriverServer{std::move(*server), socket});
    }
  }
  if (kill_server) {
    co_await kill_and_wait(*server);
  }
  if (!ready || kill_server) {
    co_return start_failed();
  }
  {
    std::lock_guard lock(state->version_mutex);
    state->version = *found_version;
  }
  co_return *found_version;
}

asio::awaitable<void> CuaDriverEngine::stop_engine() {
  auto state = state_;
  // Never waits for a start: a start sees the count change and ends its own server.
  state->stops.fetch_add(1);
  std::optional<DriverServer> taken;
  {
    std::lock_guard lock(state->server_mutex);
    taken.swap(state->server);
  }
  if (!taken) {
    co_return;
  }
  auto ended = taken->process.try_wait();
  if (ended && *ended) {
    co_return;
  }
  co_await kill_and_wait(taken->process);
}

asio::awaitable<EngineResult> CuaDriverEngine::call_tool(std::string tool, Json arguments,
                                                         CancellationToken cancel) {
  auto state = state_;
  auto socket = socket_path();
  if (!socket) {
    co_return std::unexpected(std::string(kEngineNotRunning));
  }
  if (!component_present(state->driver_path)) {
    co_return std::unexpected(std::string(kEngineMissing));
  }
  Json prepared = prepare_arguments(tool, std::move(arguments), screenshot_scale());
  auto output = co_await run_cua_call(*state->driver_path, *socket, tool, std::move(prepared),
                                      std::move(cancel), state->timings.call_limit);
  if (!output) {
    co_return std::unexpected(std::move(output.error()));
  }
  EngineOutcome outcome = outcome_from_output(*output);
  if (tool != "get_desktop_state") {
    co_return outcome;
  }

  double scale = 1.0;
  if (outcome.image && needs_shrinking(*outcome.image)) {
    const std::uint32_t delivered_width = *outcome.image->width;
    std::optional<EnginePicture> smaller;
    try {
      // Shrinking blocks for tens of milliseconds: it runs off the relay's threads.
      auto shrink = [base64 = outcome.image->base64] { return shrink_desktop_screenshot(base64); };
      smaller = co_await run_blocking(std::move(shrink));
    } catch (const std::exception&) {
      smaller.reset();
    }
    if (smaller && smaller->width.value_or(0) > 0) {
      scale = static_cast<double>(delivered_width) / static_cast<double>(*smaller->width);
      outcome.image = std::move(*smaller);
    }
  }
  {
    std::lock_guard lock(state->scale_mutex);
    state->scale = scale;
  }
  co_return outcome;
}

}  // namespace nrv
