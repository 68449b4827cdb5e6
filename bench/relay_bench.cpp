// The relay at rest: the CPU time the whole process spends while the relay runs against a server
// that answers every poll with nextPollMs 30000 (two polls a minute). It should be effectively
// zero: the relay waits on timers and sockets, never in a loop.
// Beside it, the polls it really makes: quiet_cpu_ms_per_minute is the CPU time of the stretch
// between two polls (from a second after one to a second before the next), scaled to a minute:
// the rest's own cost, with no poll in it. What the minute spent beyond that went to its polls:
// cpu_ms_per_poll.
//
// NRV_RELAY_BENCH_SECONDS sets how long to watch (default 60).

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "nrv/computer/engine.hpp"
#include "nrv/computer/relay_asio.hpp"
#include "nrv/test/fake_api_server.hpp"

namespace {

using nrv::test::Answer;
using nrv::test::FakeApiServer;

class BenchHost final : public nrv::ComputerHost {
 public:
  void cookie_header(TextDone done) override { done(std::nullopt); }
  void session_token(TextDone done) override { done(std::string("session")); }
  nrv::HostPermissions check_permissions() override { return {}; }
  void ask_clipboard_read(nrv::CancellationToken, ClipboardDone done) override {
    done(nrv::ClipboardAnswer::Denied);
  }
  std::expected<void, std::string> reveal_path(std::string_view) override { return {}; }
  void on_status(const nrv::ComputerStatus&) override {}
};

class BenchEngine final : public nrv::ComputerEngine {
 public:
  std::string_view engine_name() const override { return "agent-desktop"; }
  boost::asio::awaitable<nrv::EngineStartResult> start_engine() override {
    running_ = true;
    co_return std::string("1.0.0");
  }
  bool is_running() const override { return running_; }
  boost::asio::awaitable<nrv::EngineResult> call_tool(std::string, nrv::Json,
                                                      nrv::CancellationToken) override {
    co_return std::unexpected(std::string(nrv::kEngineNotRunning));
  }
  boost::asio::awaitable<void> stop_engine() override {
    running_ = false;
    co_return;
  }

 private:
  std::atomic<bool> running_{false};
};

// The process's CPU time, all its threads (ended ones too), as the scheduler counts it.
double process_cpu_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

void BM_relay_idle_cpu(benchmark::State& state) {
  const char* configured = std::getenv("NRV_RELAY_BENCH_SECONDS");
  const int seconds = configured != nullptr ? std::atoi(configured) : 60;

  nrv::init_logger({.to_stdout = false});
  FakeApiServer server;
  server.set_fallback("poll", Answer::json(200, nrv::Json{{"nextPollMs", 30'000}}));

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&io] { io.run(); });
  }

  for (auto _ : state) {
    nrv::RelayConfig config{.base_url = *nrv::Url::parse(server.base_url()),
                            .device_id = "bench",
                            .label = "bench",
                            .app_version = "1",
                            .enabled = true,
                            .platform = nrv::Platform::Linux};
    auto relay = nrv::start_relay(io.get_executor(), config, std::make_shared<BenchHost>(),
                                  std::make_shared<BenchEngine>(), {});
    // Measure from the first answered poll on: start-up (engine, token) is not rest.
    server.wait_for_requests("poll", 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double before = process_cpu_ms();
    // The next poll comes 30 s after the first: the stretch between them holds none.
    const int quiet_seconds = std::min(seconds, 30) - 2;
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    const double quiet_start = process_cpu_ms();
    std::this_thread::sleep_for(std::chrono::seconds(std::max(quiet_seconds, 0)));
    const double quiet = process_cpu_ms() - quiet_start;
    const bool polled_in_quiet = server.requests("poll").size() > 1;
    std::this_thread::sleep_for(std::chrono::seconds(seconds) - std::chrono::milliseconds(900) -
                                std::chrono::seconds(std::max(quiet_seconds, 0)));
    const double spent = process_cpu_ms() - before;
    // The polls inside the minute: the first one came before it began.
    const auto polls = server.requests("poll").size() - 1;

    relay.state->shutdown.cancel();
    nrv::restart_polling(*relay.state);
    relay.task->take()->wait_for(std::chrono::milliseconds(3'000));

    state.SetIterationTime(seconds);
    state.counters["cpu_ms"] = spent;
    state.counters["cpu_ms_per_minute"] = spent * 60.0 / seconds;
    state.counters["polls"] = static_cast<double>(polls);
    if (quiet_seconds > 0 && !polled_in_quiet) {
      const double quiet_per_minute = quiet * 60.0 / quiet_seconds;
      state.counters["quiet_cpu_ms_per_minute"] = quiet_per_minute;
      if (polls > 0) {
        state.counters["cpu_ms_per_poll"] =
            (spent - quiet_per_minute * seconds / 60.0) / static_cast<double>(polls);
      }
    }
  }

  work.reset();
  io.stop();
  for (auto& thread : threads) {
    thread.join();
  }
}
BENCHMARK(BM_relay_idle_cpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
