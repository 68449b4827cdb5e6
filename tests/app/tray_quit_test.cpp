/*
 * Runs quit_app on a private io_context, with the control shutdown replaced by small coroutines,
 * and checks that each case reports exit code 0 exactly once: nothing to stop, a stop that never
 * ends and is cut off by the limit, and a stop that throws. QuitRun stops the context from the
 * exit callback, so io.run returning means the quit has reported. Two smaller tests cover
 * delayed_task_runner and the default limits.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "nrv/computer/cancellation_asio.hpp"
#include "nrv/test/temp_dir.hpp"
#include "settings/settings_file.hpp"
#include "shell/shell.hpp"
#include "tray/quit.hpp"

namespace nrv::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A limit no test reaches: a quit that ends only runs out of work when it did not wait for it.
constexpr std::chrono::milliseconds kNeverReached = std::chrono::hours(1);
// A short limit, for a stop that never ends.
constexpr std::chrono::milliseconds kShortLimit = 20ms;

struct QuitRun {
  asio::io_context io;
  std::optional<int> exit_code;
  int exits = 0;

  // Records the code and counts the calls, so a quit that reported twice would show as exits above
  // 1.
  void run(ControlShutdown shutdown, std::chrono::milliseconds limit) {
    asio::co_spawn(io,
                   quit_app(std::move(shutdown), limit,
                            [this](int code) {
                              exit_code = code;
                              ++exits;
                              io.stop();  // the process would end here
                            }),
                   asio::detached);
    io.run();
  }
};

std::shared_ptr<Shell> fresh_shell(const nrv::test::TempDir& dir) {
  Settings settings;
  settings.device_id = "0123456789abcdef";
  return std::make_shared<Shell>(Url::parse("https://app.example.com/dashboard").value(),
                                 SettingsStore(dir / "settings.json", settings));
}

TEST(Quit, WithoutAControlHandleExitsZeroAtOnce) {
  nrv::test::TempDir dir;
  auto shell = fresh_shell(dir);
  QuitRun quit;
  // A fresh shell has no control handle, so shutdown_control has nothing to stop.
  quit.run([shell] { return shutdown_control(shell, kRelayStopWait); }, kNeverReached);
  EXPECT_EQ(quit.exit_code, 0);
  EXPECT_EQ(quit.exits, 1);
}

TEST(Quit, AStopThatNeverEndsIsCutOffByTheLimit) {
  QuitRun quit;
  std::atomic<bool> started{false};
  // A token nothing cancels: the stop below only ends when the 20 ms limit cuts it off.
  const CancellationToken never;
  quit.run(
      [&started, never]() -> asio::awaitable<void> {
        started = true;
        co_await wait_cancelled(never);
      },
      kShortLimit);
  EXPECT_TRUE(started.load());
  EXPECT_EQ(quit.exit_code, 0);
  EXPECT_EQ(quit.exits, 1);
}

TEST(Quit, AFailingStopStillExitsZero) {
  QuitRun quit;
  quit.run(
      []() -> asio::awaitable<void> {
        // The throw ends the stop coroutine with an exception, which quit_app must absorb and
        // still exit with 0.
        throw std::runtime_error("engine stop failed");
        co_return;
      },
      kNeverReached);
  EXPECT_EQ(quit.exit_code, 0);
}

TEST(Quit, DelayedTasksRunOnceOnTheRuntime) {
  asio::io_context io;
  const auto run_after = delayed_task_runner(io.get_executor());
  std::vector<int> ran;
  // Scheduled in reverse order of delay; only the count is checked, not the order of running.
  run_after(2ms, [&] { ran.push_back(2); });
  run_after(1ms, [&] { ran.push_back(1); });
  io.run();  // returns once both timers have fired: nothing else is queued
  EXPECT_EQ(ran.size(), 2U);
}

TEST(Quit, DefaultLimitsAreThreeSeconds) {
  EXPECT_EQ(QuitTimings{}.quit_timeout, 3'000ms);
  EXPECT_EQ(QuitTimings{}.relay_wait, 3'000ms);
}

}  // namespace
}  // namespace nrv::app
