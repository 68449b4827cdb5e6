/*
 * Tests how the load watch retries an unreachable app and how it builds the offline page's
 * address, then drives `load_watch_task` itself with fake probe and wait services. Each task run
 * spawns the coroutine on a private `io_context` and runs it until it ends, so every test sees the
 * task's whole life on the test thread. A task carries a generation. It stops once the watch's
 * counter has moved past that generation, or once its window has closed or been replaced. Fake
 * window calls, probe addresses, wait lengths and log lines are checked afterwards.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "log_capture.hpp"
#include "navigation/load_watch.hpp"
#include "navigation/load_watch_task.hpp"
#include "shell_app.hpp"
#include "windows/main_window.hpp"

namespace nrv::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Each attempt doubles the wait from 2s and is capped at 60s: k=4 gives 32s, and k=5 would give
// 64s, so it yields 60s. The last check shows a huge attempt count still yields the cap.
TEST(LoadWatchSchedule, DoublesFromTwoSecondsUpToOneMinute) {
  const std::chrono::milliseconds expected[] = {2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s};
  for (std::uint32_t k = 0; k < std::size(expected); ++k) {
    EXPECT_EQ(retry_wait(k), expected[k]) << k;
  }
  EXPECT_EQ(retry_wait(10), 60s);
  EXPECT_EQ(retry_wait(4'000'000'000u), 60s);
}

// Every reserved character of the address is percent-encoded, a space becomes '+', `*-._` are kept
// and `~` becomes %7E. An empty query gets only "retry=", and an existing one gets "&retry="
// appended.
TEST(OfflinePage, RetryIsTheWholeAddressFormEncoded) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "retry="},
      {"a=1", "a=1&retry="},
  };
  for (const auto& [query, prefix] : cases) {
    EXPECT_EQ(append_retry_pair(query, "https://x.y/a b?c=d&e#f*-._~"),
              std::string(prefix) + "https%3A%2F%2Fx.y%2Fa+b%3Fc%3Dd%26e%23f*-._%7E");
  }
  // Bytes outside ASCII are percent-encoded one byte at a time.
  EXPECT_EQ(append_retry_pair("", "\xC3\xA9"), "retry=%C3%A9");
  EXPECT_EQ(local_page_url("offline.html").href(), "nrv://files.invalid/offline.html");
  // The port, query and fragment of the wanted address all end up inside the retry value, not in
  // the offline page's own query or fragment.
  EXPECT_EQ(offline_page_url(Url::parse("https://app.example.com:8443/d?q=1#top").value()).href(),
            "nrv://files.invalid/"
            "offline.html?retry=https%3A%2F%2Fapp.example.com%3A8443%2Fd%3Fq%3D1%23top");
}

// Drives one task at a time on the test thread: scripted probe answers and instant waits.
class LoadWatchTask : public test::ShellApp {
 protected:
  // The base set-up runs first, so the shell and the app exist before the main window is created.
  // Creating the window registers the watch that `watch` picks up under "main".
  void SetUp() override {
    ShellApp::SetUp();
    shell = manage_shell();
    ASSERT_TRUE(create_main_window(*app, shell->app_url).has_value());
    watch = watches().find("main");
  }

  // The probe takes scripted answers in order and returns false once they run out. The wait
  // records its length and returns at once. It first calls `during_wait` with the 1-based count of
  // waits so far, so a test can change state in the middle of a task.
  LoadWatchServices services() {
    LoadWatchServices s;
    s.probe = [this](const Url& url) -> asio::awaitable<bool> {
      probes.emplace_back(url.href());
      bool answer = false;
      if (!answers.empty()) {
        answer = answers.front();
        answers.pop_front();
      }
      co_return answer;
    };
    s.wait = [this](std::chrono::milliseconds wait) -> asio::awaitable<void> {
      waits.push_back(wait);
      if (during_wait) {
        during_wait(waits.size());
      }
      co_return;
    };
    return s;
  }

  // Runs the task for a navigation of "main" to the address until it ends.
  void run_task(const char* address = "https://app.example.com/dashboard/tasks") {
    const Url wanted = Url::parse(address).value();
    // The job's generation is the counter's value after the increment, as for a fresh navigation:
    // a counter at 0 becomes 1, and the job carries 1.
    const auto generation = watch->generation.fetch_add(1) + 1;
    LoadWatchJob job{app->downgrade(), "main", watch, wanted, generation};
    asio::io_context io;
    // The task is the only work on `io`, so `run()` returns only when the task has ended.
    asio::co_spawn(io, load_watch_task(std::move(job), services()), asio::detached);
    io.run();
  }

  std::vector<std::string> main_navigations() {
    std::vector<std::string> out;
    for (const auto& call : fake->calls()) {
      if (call.starts_with("main navigate ")) {
        // Drops the 14-character "main navigate " prefix and keeps the address.
        out.push_back(call.substr(14));
      }
    }
    return out;
  }

  // The offline page for `run_task`'s default address.
  static constexpr const char* kOffline =
      "nrv://files.invalid/offline.html?retry=https%3A%2F%2Fapp.example.com%2Fdashboard%2Ftasks";

  std::shared_ptr<Shell> shell;
  std::shared_ptr<Watch> watch;
  std::deque<bool> answers;
  std::vector<std::string> probes;
  std::vector<std::chrono::milliseconds> waits;
  std::function<void(std::size_t wait_number)> during_wait;
};

// One successful probe ends the task before any wait, with no navigation and no log line.
TEST_F(LoadWatchTask, AReachableOriginLeavesTheWindowAlone) {
  test::LogCapture log;
  answers = {true};
  run_task();
  EXPECT_EQ(probes, std::vector<std::string>{"https://app.example.com/dashboard/tasks"});
  EXPECT_TRUE(waits.empty());
  EXPECT_TRUE(main_navigations().empty());
  EXPECT_EQ(log.lines(), "");
}

// Four failures give the waits 2s, 4s, 8s and 16s. The offline page goes in once, and the fifth,
// successful probe sends the window back to the wanted address. A hidden window is made visible,
// and exactly one warning is logged.
TEST_F(LoadWatchTask, OfflinePageThenBackWhenTheOriginAnswers) {
  test::LogCapture log;
  fake->window("main")->visible = false;
  answers = {false, false, false, false, true};
  run_task();
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{2s, 4s, 8s, 16s}));
  EXPECT_EQ(probes.size(), 5u);
  EXPECT_EQ(main_navigations(),
            (std::vector<std::string>{kOffline, "https://app.example.com/dashboard/tasks"}));
  EXPECT_TRUE(fake->window("main")->visible);
  EXPECT_EQ(log.lines(),
            "[norvessa_desktop_lib::windows][WARN] main: https://app.example.com is unreachable, "
            "showing the offline page\n");
}

// Nine failures reach the 60s cap and stay there until the tenth probe succeeds.
TEST_F(LoadWatchTask, KeepsProbingOnceAMinuteWhileTheOriginIsDown) {
  answers = std::deque<bool>(9, false);
  answers.push_back(true);
  run_task();
  EXPECT_EQ(waits,
            (std::vector<std::chrono::milliseconds>{2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s, 60s}));
}

// The counter moves during the first wait, so the task stops before probing again. The offline
// page from the first failure stays.
TEST_F(LoadWatchTask, ANewerNavigationMakesTheTaskStandDownAfterItsWait) {
  answers = {false, false};
  during_wait = [&](std::size_t) { watch->generation.fetch_add(1); };
  run_task();
  EXPECT_EQ(waits.size(), 1u);
  EXPECT_EQ(probes.size(), 1u);
  EXPECT_EQ(main_navigations(), std::vector<std::string>{kOffline});
}

// The job's generation is already one behind the counter when the task starts, so the failed probe
// leads to no navigation.
TEST_F(LoadWatchTask, ANewerNavigationBeforeTheFirstAnswerShowsNothing) {
  answers = {false};
  // The probe answers after the next navigation raised the counter.
  auto s = services();
  const auto generation = watch->generation.fetch_add(1) + 1;
  watch->generation.fetch_add(1);
  asio::io_context io;
  asio::co_spawn(
      io,
      load_watch_task(LoadWatchJob{app->downgrade(), "main", watch,
                                   Url::parse("https://app.example.com/a").value(), generation},
                      s),
      asio::detached);
  io.run();
  EXPECT_EQ(probes.size(), 1u);
  EXPECT_TRUE(main_navigations().empty());
}

// Closed before the probe answers, the task neither waits nor logs.
TEST_F(LoadWatchTask, AWindowClosedBeforeTheFirstAnswerIsLeftAlone) {
  test::LogCapture log;
  fake->window("main")->play_close();
  answers = {false};
  run_task();
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(log.lines(), "");
}

// The window closes during the first wait, so the task stops after that single wait and probe.
TEST_F(LoadWatchTask, EndsWhenItsWindowIsGoneOrReplaced) {
  // Closed while waiting: the task ends instead of probing on for a window that is gone.
  answers = {false, false, false};
  during_wait = [&](std::size_t) { fake->window("main")->play_close(); };
  run_task();
  EXPECT_EQ(waits.size(), 1u);
  EXPECT_EQ(probes.size(), 1u);

  // A new window under the same label is not the one this task looked after.
  ASSERT_TRUE(create_main_window(*app, shell->app_url).has_value());
  watch = watches().find("main");
  probes.clear();
  waits.clear();
  answers = {false, true};
  // Replacing the window during the wait also ends the task after one probe, and "main" now maps
  // to a new watch.
  during_wait = [&](std::size_t) {
    fake->window("main")->play_close();
    ASSERT_TRUE(create_main_window(*app, shell->app_url).has_value());
  };
  const auto old_watch = watch;
  run_task();
  EXPECT_EQ(probes.size(), 1u);
  EXPECT_NE(watches().find("main"), old_watch);
}

// `attach_load_watch` registers a watch for "child-1", and `forget_watch_on_destroy` removes it
// only when the window closes. A move leaves it.
TEST_F(LoadWatchTask, AChildWindowsWatchLeavesWithTheWindow) {
  const Url first = Url::parse("https://app.example.com/dashboard/tasks").value();
  framework::WindowBuilder builder("child-1", std::string(first.href()));
  builder = attach_load_watch(*app, std::move(builder), "child-1", first, false);
  auto window = app->build_window(std::move(builder));
  ASSERT_TRUE(window.has_value());
  window->on_window_event(forget_watch_on_destroy("child-1"));
  fake->window("child-1")->play_move({10, 10});
  EXPECT_NE(watches().find("child-1"), nullptr);
  fake->window("child-1")->play_close();
  EXPECT_EQ(watches().find("child-1"), nullptr);
  // The main window registers no such listener: its entry stays after it closes.
  fake->window("main")->play_close();
  EXPECT_NE(watches().find("main"), nullptr);
}

// The window was built hidden. After a failure and then a success it is still hidden and ends on
// its first address.
TEST_F(LoadWatchTask, QuickAskIsNotShownWithTheOfflinePage) {
  const Url first = Url::parse("https://app.example.com/dashboard/task-engine/chat").value();
  framework::WindowBuilder builder("quick-ask", std::string(first.href()));
  builder.visible(false);
  builder = attach_load_watch(*app, std::move(builder), "quick-ask", first, false);
  ASSERT_TRUE(app->build_window(std::move(builder)).has_value());
  auto quick_watch = watches().find("quick-ask");
  answers = {false, true};
  asio::io_context io;
  asio::co_spawn(io,
                 load_watch_task(LoadWatchJob{app->downgrade(), "quick-ask", quick_watch, first, 0},
                                 services()),
                 asio::detached);
  io.run();
  EXPECT_FALSE(fake->window("quick-ask")->visible);
  EXPECT_EQ(fake->window("quick-ask")->current_url, first.href());
}

}  // namespace
}  // namespace nrv::app
