// The relay's own overhead per command on loopback: from a poll answer's text to the result
// accepted by the server, for a tool the engine answers at once (get_screen_size). Covers reading
// the answer, the vetting, the step's tokens, timer and watch, the executor, the last action and
// the result post over HTTP to the fake web API server.

#include <benchmark/benchmark.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "nrv/base/json.hpp"
#include "nrv/computer/command_run.hpp"
#include "nrv/computer/engine.hpp"
#include "nrv/computer/poll_exchange.hpp"
#include "nrv/computer/relay_asio.hpp"
#include "nrv/computer/vetting.hpp"
#include "nrv/test/fake_api_server.hpp"
#include "nrv/test/relay_stand_ins.hpp"

namespace {

namespace asio = boost::asio;
using nrv::test::FakeApiServer;

// Engine whose calls all complete at once with fixed values, so a timed step measures the relay's
// own path and not any engine work.
class InstantEngine final : public nrv::ComputerEngine {
 public:
  std::string_view engine_name() const override { return "agent-desktop"; }
  asio::awaitable<nrv::EngineStartResult> start_engine() override {
    co_return std::string("1.0.0");
  }
  bool is_running() const override { return true; }
  asio::awaitable<nrv::EngineResult> call_tool(std::string, nrv::Json,
                                               nrv::CancellationToken) override {
    // The tool name and arguments are ignored: every call answers the same text, whatever was
    // asked.
    co_return nrv::EngineOutcome{.text = "1920x1080"};
  }
  asio::awaitable<void> stop_engine() override { co_return; }
};

// One pass of the road: parse the poll answer's text, vet the command it carries, then run it as a
// step, which posts the result to the server.
asio::awaitable<void> one_command(nrv::ControlState& state, std::string answer_text) {
  // The answer is parsed inside each iteration, so reading the text counts toward the measured
  // overhead.
  nrv::ApiReply reply{.status = 200, .body = nrv::Json::parse(answer_text), .text = answer_text};
  auto response = nrv::poll_response_or_error(reply);
  // With the browser and phone calls off, the vetting judges the command against the held control,
  // the pause flag, the current time and the known elements.
  const nrv::VettingContext context{.browser_available = false,
                                    .control_held = response->control_held,
                                    .paused = response->paused,
                                    .allow_phone_calls = false,
                                    .now_ms = state.unix_now(),
                                    .elements = state.elements};
  nrv::VetOutcome vetted = nrv::vet_command(context, *response->command);
  // std::get throws std::bad_variant_access unless the vetting returned a command, and the
  // exception reaches the benchmark loop through the future.
  nrv::ComputerCommand command = std::get<nrv::ComputerCommand>(std::move(vetted));
  // The fake server's own device token, so that it takes the step's result post.
  std::string token(FakeApiServer::kDeviceToken);
  co_await nrv::run_step(state, std::move(command), std::move(token));
}

void BM_CommandRoadOverhead(benchmark::State& bench) {
  FakeApiServer server;
  asio::io_context io;
  // Keeps io.run() on the runner thread from returning while nothing is queued between iterations.
  auto work = asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  {
    nrv::RelayConfig config{.base_url = *nrv::Url::parse(server.base_url()),
                            .device_id = "device-0123",
                            .label = "bench",
                            .app_version = "1.0.0",
                            .enabled = true,
                            .platform = nrv::Platform::Linux};
    // The state lives in the inner block, so it is destroyed while io still runs, before the guard
    // is dropped and the thread joined.
    auto state = nrv::make_control_state(io.get_executor(), config,
                                         std::make_shared<nrv::test::SignedInHost>("session"),
                                         std::make_shared<InstantEngine>(), {});
    // One hour ahead (3,600,000 ms), so no iteration's command reaches its deadline during a run.
    const std::int64_t deadline = state->unix_now() + 3'600'000;
    const std::string answer = nrv::write_json(nrv::Json{{"command",
                                                          {{"id", "bench-command-01"},
                                                           {"tool", "get_screen_size"},
                                                           {"args", nrv::Json::object()},
                                                           {"deadlineAt", deadline}}}});
    auto strand = asio::make_strand(io);
    for (auto _ : bench) {
      // Each spawn is awaited through its future before the next starts, so iterations never
      // overlap and the work runs on the runner thread.
      asio::co_spawn(strand, one_command(*state, answer), asio::use_future).get();
    }
    // One result post per step is expected, so this should equal the iteration count of this run.
    bench.counters["results"] = static_cast<double>(server.requests("result").size());
  }
  work.reset();
  io.stop();
  runner.join();
}
// Real time is measured because the work happens on the runner thread, which the benchmark
// thread's CPU time would miss.
BENCHMARK(BM_CommandRoadOverhead)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
