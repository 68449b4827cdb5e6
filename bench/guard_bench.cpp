/*
 * Times the guard's per-step path for a desktop click: describe_desktop_step builds a step
 * description from the element registry and the engine's lists, then guard_step judges it against
 * the command. InstantEngine answers call_tool at once from two fixed JSON lists, so only the
 * description and guard work is measured. The full arm runs both calls inside one coroutine on an
 * io_context that is restarted and run to completion each iteration. classify_step and target_hash
 * are also timed alone on the fixed step built by known_send_button.
 */
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>

#include "nrv/base/log.hpp"
#include "nrv/computer/element_registry.hpp"
#include "nrv/computer/engine.hpp"
#include "nrv/computer/guard.hpp"
#include "nrv/computer/step_description.hpp"
#include "nrv/computer/target_fingerprint.hpp"

namespace {

// Answers the window and app lists at once, so only the description's own work is measured.
class InstantEngine final : public nrv::ComputerEngine {
 public:
  std::string_view engine_name() const override { return "agent-desktop"; }
  boost::asio::awaitable<nrv::EngineStartResult> start_engine() override {
    co_return std::string("1.0.0");
  }
  bool is_running() const override { return true; }
  boost::asio::awaitable<nrv::EngineResult> call_tool(std::string tool, nrv::Json,
                                                      nrv::CancellationToken) override {
    // Chooses by tool name alone and ignores the arguments: list_windows gets windows_, and any
    // other tool gets apps_.
    co_return nrv::EngineOutcome{.text = "ok",
                                 .structured = tool == "list_windows" ? windows_ : apps_};
  }
  boost::asio::awaitable<void> stop_engine() override { co_return; }

 private:
  nrv::Json windows_ = nrv::Json::parse(R"({"windows":[
      {"window_id":11,"pid":300,"app_name":"Finder","title":"Downloads","z_index":1},
      {"window_id":12,"pid":400,"app_name":"Mail","title":"Inbox – 3 unread","z_index":2},
      {"window_id":13,"pid":500,"app_name":"Notes","title":"Shopping","z_index":0}]})");
  nrv::Json apps_ = nrv::Json::parse(R"({"apps":[
      {"pid":300,"name":"Finder","bundle_id":"org.example.finder"},
      {"pid":400,"name":"Mail","bundle_id":"org.example.mail"},
      {"pid":500,"name":"Notes","bundle_id":"org.example.notes"}]})");
};

nrv::StepDescription known_send_button() {
  return nrv::StepDescription{.action = "click",
                              .role = "button",
                              .name = "Send",
                              .app = "Mail",
                              .app_id = "org.example.mail",
                              .window = "Inbox – 3 unread",
                              .surface = nrv::StepSurface::desktop,
                              .element_known = true};
}

// Describe, fingerprint and guard a click on a remembered element, with an engine that answers
// at once: the guard's whole cost per step besides the engine's own time.
// The click asks for approval (the most work: facts and the fingerprint twice); its log record
// is formatted but written nowhere.
void BM_describe_and_guard_known_click(benchmark::State& state) {
  nrv::init_logger({.to_stdout = false});
  nrv::ElementRegistry elements;
  // Stored under the same token the command's element_token names, with window_id 12, which is the
  // Mail window in InstantEngine's list.
  elements.store({{"s0000002a:7", nrv::ElementRecord{.role = "button",
                                                     .name = "Send",
                                                     .app_name = "Mail",
                                                     .window_title = "Inbox",
                                                     .window_id = nrv::Json(12)}}});
  InstantEngine engine;
  const nrv::ComputerCommand command{
      .id = "cmd-bench-1", .tool = nrv::ClickArgs{nrv::Json{{"element_token", "s0000002a:7"}}}};
  const nrv::CancellationToken deadline;
  boost::asio::io_context io;
  for (auto _ : state) {
    // Declared inside the loop so each pass starts empty; the coroutine fills it through the
    // by-reference capture before io.run() returns.
    std::optional<nrv::ToolOutcome> outcome;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          auto step = co_await nrv::describe_desktop_step(engine, elements, command.tool, deadline);
          outcome = nrv::guard_step(*step, command);
        },
        boost::asio::detached);
    // run() leaves the context stopped once it runs out of work. Without restart(), every later
    // iteration's run() would return at once and the spawned coroutine would never execute.
    io.restart();
    io.run();
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_describe_and_guard_known_click);

// classify_step alone on a ready step, with no engine, coroutine or registry lookup.
void BM_classify_step(benchmark::State& state) {
  const nrv::StepDescription step = known_send_button();
  for (auto _ : state) {
    auto decision = nrv::classify_step(step, std::nullopt);
    benchmark::DoNotOptimize(decision);
  }
}
BENCHMARK(BM_classify_step);

// target_hash alone on the same step.
void BM_target_hash(benchmark::State& state) {
  const nrv::StepDescription step = known_send_button();
  for (auto _ : state) {
    auto hash = nrv::target_hash(step);
    benchmark::DoNotOptimize(hash);
  }
}
BENCHMARK(BM_target_hash);

}  // namespace
