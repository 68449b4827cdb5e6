#pragma once

// What the command road's tests share: an engine whose tools answer through a test's handler
// (and may wait for their cancel token), and a relay started against the fake web API server
// with that engine and millisecond check and retry timings.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "nrv/computer/cancellation_asio.hpp"
#include "nrv/computer/engine.hpp"
#include "nrv/computer/relay_asio.hpp"
#include "nrv/test/temp_dir.hpp"
#include "relay_harness.hpp"

namespace nrv::test {

// A running engine whose tools answer through `handler`; every call is recorded.
class RoadEngine final : public ComputerEngine {
 public:
  struct Call {
    std::string tool;
    Json arguments;
  };
  using Handler = std::function<EngineResult(const std::string& tool, const Json& arguments)>;

  // Calls of these tools wait for their cancel token and then fail with the engine's own text.
  void wait_for_cancel(std::string tool) {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(tool));
  }
  // Calls of any tool first wait (without blocking a thread) until `ready` holds.
  void answer_when(std::function<bool()> ready) {
    std::lock_guard lock(mutex_);
    ready_ = std::move(ready);
  }
  void set_handler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t calls_of(const std::string& tool) const {
    std::size_t n = 0;
    for (const auto& call : calls()) {
      n += call.tool == tool ? 1 : 0;
    }
    return n;
  }

  std::string_view engine_name() const override { return "agent-desktop"; }
  boost::asio::awaitable<EngineStartResult> start_engine() override {
    co_return std::string("1.0.0");
  }
  bool is_running() const override { return true; }
  boost::asio::awaitable<EngineResult> call_tool(std::string tool, Json arguments,
                                                 CancellationToken cancel) override {
    bool wait = false;
    Handler handler;
    std::function<bool()> ready;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back({tool, arguments});
      for (const auto& name : waiting_) {
        wait = wait || name == tool;
      }
      handler = handler_;
      ready = ready_;
    }
    if (ready) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
      while (!ready() && std::chrono::steady_clock::now() < give_up) {
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
    }
    if (wait) {
      co_await wait_cancelled(cancel);
      co_return std::unexpected(std::string("The engine call was cancelled."));
    }
    if (handler) {
      co_return handler(tool, arguments);
    }
    co_return EngineOutcome{.text = tool + " done"};
  }
  boost::asio::awaitable<void> stop_engine() override { co_return; }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> waiting_;
  Handler handler_;
  std::function<bool()> ready_;
  std::vector<Call> calls_;
};

inline constexpr std::string_view kCommandId = "cmd-0001-abcd";

// A poll answer carrying one command.
inline Json poll_with(Json command) { return Json{{"command", std::move(command)}}; }

class CommandRoadTest : public RelayHarness {
 protected:
  CommandRoadTest() { host_->set_session_token(kSessionToken); }

  // run_command starts a login shell: it gets a home of its own, so the profile of whoever runs
  // the tests (and its locks, prompts and delays) stays out of them.
  test::TempDir home_;
  test::ScopedEnv home_env_{"HOME", home_.path().c_str()};

  ~CommandRoadTest() override { end_relay(); }

  // Ends the relay and the command it runs, and waits for its task.
  void end_relay() {
    if (relay_.state) {
      relay_.state->shutdown.cancel();
      stop_running_command(*relay_.state);
      restart_polling(*relay_.state);
      server_.release_all();
      if (auto task = relay_.task->take()) {
        EXPECT_TRUE(task->wait_for(std::chrono::milliseconds(5'000))) << "the relay did not end";
      }
      relay_ = {};
    }
  }

  // Millisecond checks and retries; the rest as the harness has it.
  RelayTimings road_timings() {
    RelayTimings timing = timings();
    timing.on_wait = nullptr;
    timing.check_interval = std::chrono::milliseconds(100);
    timing.result_retry_delays = {std::chrono::milliseconds(1), std::chrono::milliseconds(3),
                                  std::chrono::milliseconds(6)};
    return timing;
  }

  // Starts the relay; every poll after the scripted ones is held until the test ends.
  ControlState& start_road(RelayOptions options = {}) {
    server_.set_fallback("poll", Answer::json(200, Json::object()).hold());
    relay_ = start_relay(io_executor(), config(), host_, engine_road_, std::move(options),
                         road_timings());
    return *relay_.state;
  }

  // A state without a relay task, with the road's timings.
  std::shared_ptr<ControlState> road_state(RelayOptions options = {}) {
    auto made = make_control_state(io_executor(), config(), host_, engine_road_, std::move(options),
                                   road_timings());
    made_.push_back(made);
    return made;
  }

  // A well-formed command for the tool; its deadline a minute away.
  static Json command(const std::string& tool, Json args = Json::object()) {
    return Json{{"id", std::string(kCommandId)},
                {"tool", tool},
                {"args", std::move(args)},
                {"deadlineAt", kUnixNow + 60'000}};
  }

  // The n-th posted result (1-based), once it came.
  Json result(std::size_t n = 1) {
    EXPECT_TRUE(server_.wait_for_requests("result", n)) << "no result " << n;
    auto posted = server_.requests("result");
    return posted.size() >= n ? posted[n - 1].json() : Json();
  }

  std::shared_ptr<RoadEngine> engine_road_ = std::make_shared<RoadEngine>();
  StartedRelay relay_;
  std::vector<std::shared_ptr<ControlState>> made_;
};

}  // namespace nrv::test
