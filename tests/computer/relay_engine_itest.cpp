// Engine supervision with a scripted engine: the states and texts the status shows, the quiet
// time after a failed start, permissions and switching control off.

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "nrv/computer/relay_asio.hpp"
#include "nrv/computer/switching_engine.hpp"
#include "nrv/test/log_capture.hpp"
#include "relay_harness.hpp"

namespace nrv::test {
namespace {

// Tests compare whole records, so an absent name, version or error must stay nullopt rather than
// an empty string.
EngineStatus engine_status(EngineState state, std::optional<std::string> name = std::nullopt,
                           std::optional<std::string> version = std::nullopt,
                           std::optional<std::string> error = std::nullopt) {
  return EngineStatus{state, std::move(name), std::move(version), std::move(error)};
}

class EngineSupervision : public RelayHarness {
 protected:
  // The engine records of the statuses published from index `from` on.
  std::vector<EngineStatus> engines_since(std::size_t from) const {
    std::vector<EngineStatus> engines;
    // statuses() returns a copy taken under the host's lock, so the loop reads a stable list while
    // the relay may still publish.
    const auto statuses = host_->statuses();
    for (std::size_t i = from; i < statuses.size(); ++i) {
      engines.push_back(statuses[i].engine);
    }
    return engines;
  }

  // Collects the log lines for the test's lifetime; count matches whole lines exactly.
  LogCapture log_;
};

TEST_F(EngineSupervision, TheRelayStartsTheEngineAndShowsStartingThenReady) {
  host_->set_session_token(kSessionToken);
  // The poll answer is held until release_all at the end, so the relay stays in its first poll
  // while the statuses are read.
  server_.script("poll", Answer::json(200, Json::object()).hold());
  start();
  ASSERT_TRUE(server_.wait_for_requests("poll", 1));

  const auto engines = engines_since(0);
  const std::vector<EngineStatus> expected = {
      engine_status(EngineState::Off),  // the first status
      engine_status(EngineState::Starting),
      engine_status(EngineState::Ready, "agent-desktop", "1.2.3"),
  };
  // Only the first three statuses are compared; more may follow.
  ASSERT_GE(engines.size(), 3u);
  EXPECT_EQ(std::vector<EngineStatus>(engines.begin(), engines.begin() + 3), expected);
  EXPECT_EQ(log_.count("[nrv_computer::relay][INFO] computer-engine-ready engine=agent-desktop "
                       "version=1.2.3"),
            1u);
  // Lets the held poll go so the relay can end when the harness quits it.
  server_.release_all();
}

TEST_F(EngineSupervision, AFailedStartShowsItsErrorAndIsRetriedOnlyAfterTheQuietTime) {
  // 1,000 characters, two bytes each: the status keeps the first 300 characters.
  std::string error;
  // Each "é" is two bytes, so the error is 2,000 bytes and the 300 kept characters are 600 bytes,
  // cut between characters.
  for (int i = 0; i < 1'000; ++i) {
    error += "é";
  }
  // Only the first start is scripted; later starts fall back to the version "1.2.3".
  engine_->script_start(std::unexpected(error));
  auto state = make_state(config());

  // The state has no relay task, so each run of ensure_engine is exactly one supervision step.
  run(ensure_engine(*state));
  EXPECT_EQ(engine_->starts, 1);
  std::string cut;
  for (int i = 0; i < 300; ++i) {
    cut += "é";
  }
  EXPECT_EQ(engines_since(0),
            (std::vector<EngineStatus>{
                engine_status(EngineState::Starting),
                engine_status(EngineState::Error, std::nullopt, std::nullopt, cut),
            }));
  // The log line carries the whole error, unlike the shortened status.
  EXPECT_EQ(log_.count("[nrv_computer::relay][WARN] computer-engine-failed error=" + error), 1u);

  // Within the quiet time nothing is started and nothing published.
  const std::size_t published = host_->status_count();
  run(ensure_engine(*state));
  // The steady clock only moves when the test moves it; 299,999 ms is one millisecond short of 300
  // seconds.
  advance_steady(299'999ms);
  run(ensure_engine(*state));
  EXPECT_EQ(engine_->starts, 1);
  EXPECT_EQ(host_->status_count(), published);

  // From 300 seconds on it is started again.
  advance_steady(1ms);
  // Exactly 300,000 ms after the failure the quiet time is over.
  run(ensure_engine(*state));
  EXPECT_EQ(engine_->starts, 2);
  EXPECT_EQ(engines_since(published),
            (std::vector<EngineStatus>{
                engine_status(EngineState::Starting),
                engine_status(EngineState::Ready, "agent-desktop", "1.2.3"),
            }));
}

TEST_F(EngineSupervision, APermissionChangeRetriesAFailedStartAtOnce) {
  engine_->script_start(std::unexpected(std::string("no")));
  auto state = make_state(config());
  run(ensure_engine(*state));
  ASSERT_EQ(engine_->starts, 1);

  host_->set_permissions({.accessibility = false, .screen_recording = true});
  const std::size_t published = host_->status_count();
  // The permission change ends the quiet time, so a second start happens without moving the clock.
  run(ensure_engine(*state));
  EXPECT_EQ(engine_->starts, 2);  // this platform needs no permission to start
  const auto statuses = host_->statuses();
  // Three statuses: the permission change with the engine still in Error, then Starting, then
  // Ready.
  ASSERT_EQ(statuses.size(), published + 3);
  EXPECT_FALSE(statuses[published].accessibility);
  EXPECT_EQ(statuses[published].engine.status, EngineState::Error);  // the change comes first
  EXPECT_EQ(statuses.back().engine, engine_status(EngineState::Ready, "agent-desktop", "1.2.3"));
}

TEST_F(EngineSupervision, OnDarwinAWithdrawnPermissionStopsTheEngine) {
  RelayConfig darwin = config();
  // On Darwin a missing screen-recording permission stops the engine and keeps it from starting.
  darwin.platform = Platform::Darwin;
  auto state = make_state(darwin);
  run(ensure_engine(*state));
  ASSERT_TRUE(engine_->is_running());

  host_->set_permissions({.accessibility = true, .screen_recording = false});
  const std::size_t published = host_->status_count();
  // Two statuses follow: the permission change while the engine is still Ready, then Off with the
  // name and version kept.
  run(ensure_engine(*state));

  EXPECT_EQ(engine_->stops, 1);
  EXPECT_FALSE(engine_->is_running());
  const auto statuses = host_->statuses();
  ASSERT_EQ(statuses.size(), published + 2);
  EXPECT_FALSE(statuses[published].screen_recording);
  EXPECT_EQ(statuses[published].engine.status, EngineState::Ready);
  EXPECT_EQ(statuses[published + 1].engine,
            engine_status(EngineState::Off, "agent-desktop", "1.2.3"));

  // Without the permission it stays off and nothing more is published.
  run(ensure_engine(*state));
  // Still one start: without the permission no restart is tried.
  EXPECT_EQ(engine_->starts, 1);
  EXPECT_EQ(host_->status_count(), published + 2);
}

TEST_F(EngineSupervision, SwitchingControlOffStopsTheEngineAndKeepsItsNameAndVersion) {
  auto state = make_state(config());
  run(ensure_engine(*state));
  ASSERT_TRUE(engine_->is_running());

  // The status is switched off through the state; the next ensure_engine acts on it.
  state->update_status([](ComputerStatus& status) { status.enabled = false; });
  run(ensure_engine(*state));
  EXPECT_EQ(engine_->stops, 1);
  EXPECT_EQ(host_->statuses().back().engine,
            engine_status(EngineState::Off, "agent-desktop", "1.2.3"));

  const std::size_t published = host_->status_count();
  // Off and disabled: nothing is started and nothing is published.
  run(ensure_engine(*state));
  EXPECT_EQ(host_->status_count(), published);
  EXPECT_EQ(engine_->starts, 1);

  // Switched on again: started at once.
  state->update_status([](ComputerStatus& status) { status.enabled = true; });
  // No quiet time follows a stop made by switching off, so the start comes on the next step.
  run(ensure_engine(*state));
  EXPECT_EQ(engine_->starts, 2);
}

TEST_F(EngineSupervision, AnEngineThatWentAwayIsStartedAgain) {
  auto state = make_state(config());
  run(ensure_engine(*state));
  // The second step finds the engine running and starts nothing.
  run(ensure_engine(*state));
  EXPECT_EQ(engine_->starts, 1);  // running: nothing to do

  // crash clears the running flag without a stop, as when the engine exits on its own.
  engine_->crash();
  run(ensure_engine(*state));
  EXPECT_EQ(engine_->starts, 2);
  EXPECT_EQ(host_->statuses().back().engine,
            engine_status(EngineState::Ready, "agent-desktop", "1.2.3"));
}

// An engine whose permissions and running flag the test sets.
class FlagEngine final : public ComputerEngine {
 public:
  // name_ is a view, so the text passed in must outlive the engine; the tests pass string
  // literals.
  FlagEngine(std::string_view name, std::string version)
      : name_(name), version_(std::move(version)) {}

  // Atomic because the relay's worker threads read these flags while the test thread sets them.
  std::atomic<bool> granted{true};
  std::atomic<bool> running{false};

  std::string_view engine_name() const override { return name_; }
  boost::asio::awaitable<EngineStartResult> start_engine() override {
    running = true;
    co_return version_;
  }
  bool is_running() const override { return running; }
  // Tool calls are always refused; only supervision is exercised.
  boost::asio::awaitable<EngineResult> call_tool(std::string, Json, CancellationToken) override {
    co_return std::unexpected(std::string(kEngineNotRunning));
  }
  boost::asio::awaitable<void> stop_engine() override {
    running = false;
    co_return;
  }
  boost::asio::awaitable<bool> permissions_granted() override { co_return granted.load(); }

 private:
  std::string_view name_;
  std::string version_;
};

TEST_F(EngineSupervision, ThePollReportNamesTheEngineTheSwitchingEngineUses) {
  auto desktop = std::make_shared<FlagEngine>("agent-desktop", "1.4.0");
  auto driver = std::make_shared<FlagEngine>("cua-driver", "0.37.2");
  desktop->granted = false;
  // With the first engine's permissions withheld, the first report names the second engine.
  other_engine_ = std::make_shared<SwitchingEngine>(desktop, driver);
  host_->set_session_token(kSessionToken);
  // One held answer for each of the two poll cycles.
  server_.script("poll", Answer::json(200, Json::object()).hold());
  server_.script("poll", Answer::json(200, Json::object()).hold());
  start();

  ASSERT_TRUE(server_.wait_for_requests("poll", 1));
  EXPECT_EQ(server_.requests("poll")[0].json()["state"]["driver"],
            (Json{{"status", "ready"}, {"engine", "cua-driver"}, {"version", "0.37.2"}}));

  // The permissions are granted now and the driver went away: the next cycle starts the engine
  // again, and the switching engine moves to the agent-desktop engine.
  desktop->granted = true;
  driver->running = false;
  server_.release("poll");
  // The loop's first wait has begun; waking the relay ends it so the next cycle runs without real
  // time passing.
  ASSERT_TRUE(waits_.wait_for(1));
  wake_relay(state());
  ASSERT_TRUE(server_.wait_for_requests("poll", 2));
  EXPECT_EQ(server_.requests("poll")[1].json()["state"]["driver"],
            (Json{{"status", "ready"}, {"engine", "agent-desktop"}, {"version", "1.4.0"}}));
  server_.release_all();
}

}  // namespace
}  // namespace nrv::test
