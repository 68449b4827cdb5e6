// The helper runner with a stand-in helper that keeps a background process per session, as the
// real one does: the environment the helper sees, its answers, and that a run ended early leaves
// neither the helper nor its background process behind.

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async_run.hpp"
#include "browser_fakes.hpp"
#include "nrv/computer/browser_page.hpp"
#include "nrv/computer/browser_runner.hpp"
#include "nrv/computer/browser_start.hpp"
#include "nrv/test/program.hpp"
#include "nrv/test/temp_dir.hpp"
#include "nrv/test/wait.hpp"

namespace nrv {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr auto kGoneWithin = 10'000ms;

// Running, and not a zombie waiting for its parent.
bool process_running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) {
    return false;
  }
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' &&
         text[close + 2] != 'X';
}

int pid_in(const fs::path& file) {
  std::ifstream in(file);
  int pid = 0;
  in >> pid;
  return pid;
}

class BrowserRunnerItest : public ::testing::Test {
 protected:
  ~BrowserRunnerItest() override {
    // Whatever a failed test left.
    if (int pid = pid_in(daemon_pid_file()); pid > 1 && process_running(pid)) {
      kill(pid, SIGKILL);
    }
  }

  fs::path daemon_pid_file() const {
    return runtime_ / "agent-browser" / "namespaces" / "norvessa" / "run" / "norvessa.pid";
  }

  BrowserStepOptions options() const {
    BrowserStepOptions step;
    step.environment = browser_helper_env(home_ / "agent-browser.json");
    step.environment.emplace_back("FAKE_HELPER_PID_FILE", (home_ / "helper.pid").native());
    step.working_folder = home_.path();
    return step;
  }

  StepResult run(BrowserRunner& runner, std::vector<std::string> words, BrowserStepOptions step) {
    return test::run_until_done(
        io_, runner.run_browser_step(NRV_FAKE_AGENT_BROWSER, std::move(words), std::move(step)));
  }

  test::TempDir home_;
  // The user's own runtime folder, private as a desktop session makes it.
  fs::path runtime_ = [this] {
    fs::create_directory(home_ / "run");
    fs::permissions(home_ / "run", fs::perms::owner_all);
    return home_ / "run";
  }();
  test::ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", runtime_.c_str()};
  asio::io_context io_;
};

TEST_F(BrowserRunnerItest, HelperSeesItsOwnEnvironmentOnly) {
  test::ScopedEnv session("AGENT_BROWSER_SESSION", "someone-else");
  test::ScopedEnv path("AGENT_BROWSER_PATH", "/opt/ab");
  test::ScopedEnv other("AGENT_BROWSER_HEADED", "1");
  test::ScopedEnv lower("agent_browser_lower", "kept");
  auto system = std::make_shared<test::FakeBrowserSystem>();
  system->listeners[21000].ids = {"id-1"};
  BrowserConfig config;
  config.data_dir = home_.path();
  config.system = system;
  config.runner = make_browser_runner();
  BrowserSession browser{NRV_FAKE_AGENT_BROWSER, home_ / "agent-browser.json", "id-1", 21000};

  auto answer =
      test::run_until_done(io_, call_browser_helper(config, browser, {"env"}, CancellationToken{}));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  const Json& env = (*answer)["env"];
  EXPECT_EQ(env["AGENT_BROWSER_SESSION"], "norvessa");
  EXPECT_EQ(env["AGENT_BROWSER_NAMESPACE"], "norvessa");
  EXPECT_EQ(env["AGENT_BROWSER_CONTENT_BOUNDARIES"], "1");
  EXPECT_EQ(env["AGENT_BROWSER_NO_VERSION_CHECK"], "1");
  EXPECT_EQ(env["AGENT_BROWSER_IDLE_TIMEOUT_MS"], "900000");
  EXPECT_EQ(env["AGENT_BROWSER_CONFIG"], (home_ / "agent-browser.json").native());
  EXPECT_FALSE(env.contains("AGENT_BROWSER_PATH"));
  EXPECT_FALSE(env.contains("AGENT_BROWSER_HEADED"));
  EXPECT_EQ(env["agent_browser_lower"], "kept");
  EXPECT_EQ((*answer)["cwd"], home_.path().native());
  EXPECT_EQ((*answer)["args"],
            Json({"--cdp", "ws://127.0.0.1:21000/devtools/browser/id-1", "--json", "env"}));
}

TEST_F(BrowserRunnerItest, FinishedRunsWhateverTheirExit) {
  auto runner = make_browser_runner();
  auto quiet_failure = run(*runner, {"exit", "2"}, options());
  ASSERT_TRUE(quiet_failure.has_value()) << quiet_failure.error();
  EXPECT_FALSE(quiet_failure->success);
  EXPECT_EQ(quiet_failure->stdout_text, "");
  EXPECT_EQ(quiet_failure->stderr_text, "");

  auto printed = run(*runner, {"print", "caf\xc3\xa9 \xff!"}, options());
  ASSERT_TRUE(printed.has_value()) << printed.error();
  EXPECT_TRUE(printed->success);
  EXPECT_EQ(printed->stdout_text, "caf\xc3\xa9 \xef\xbf\xbd!");

  auto step = options();
  auto missing = test::run_until_done(
      io_, runner->run_browser_step(home_ / "no-helper", {"env"}, std::move(step)));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "The browser engine couldn't run.");
}

TEST_F(BrowserRunnerItest, FinishedRunLeavesTheBackgroundProcessForTheNextStep) {
  auto runner = make_browser_runner();
  auto started = run(*runner, {"daemon"}, options());
  ASSERT_TRUE(started.has_value()) << started.error();
  const int daemon = pid_in(daemon_pid_file());
  ASSERT_GT(daemon, 1);
  EXPECT_TRUE(process_running(daemon));
  auto again = run(*runner, {"daemon"}, options());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(pid_in(daemon_pid_file()), daemon);
  EXPECT_TRUE(process_running(daemon));
}

TEST_F(BrowserRunnerItest, RunOutOfTimeLeavesNothingRunning) {
  // A background process from an earlier step is running.
  auto earlier = run(*make_browser_runner(), {"daemon"}, options());
  ASSERT_TRUE(earlier.has_value()) << earlier.error();
  const int daemon = pid_in(daemon_pid_file());
  ASSERT_TRUE(process_running(daemon));

  auto runner = make_browser_runner(300ms);
  auto result = run(*runner, {"hang"}, options());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "The browser step took too long.");
  EXPECT_TRUE(test::wait_until(kGoneWithin, [&] { return !process_running(daemon); }));
  if (int helper = pid_in(home_ / "helper.pid"); helper > 0) {
    EXPECT_TRUE(test::wait_until(kGoneWithin, [&] { return !process_running(helper); }));
  }
}

TEST_F(BrowserRunnerItest, RunEndedEarlyLeavesNeitherHelperNorBackgroundProcess) {
  struct Case {
    const char* name;
    bool earlier_daemon;
    bool abandon;  // the caller drops the run instead of cancelling its token
  };
  const std::vector<Case> cases = {
      {"cancelled, background process started by the run", false, false},
      {"cancelled, background process of an earlier step", true, false},
      {"abandoned, background process started by the run", false, true},
      {"abandoned, background process of an earlier step", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(home_ / "helper.pid");
    if (c.earlier_daemon) {
      ASSERT_TRUE(run(*make_browser_runner(), {"daemon"}, options()).has_value());
    }
    auto runner = make_browser_runner();
    BrowserStepOptions step = options();
    CancellationToken cancel = step.cancel;
    // Waits until the helper runs and its background process has recorded itself.
    auto until_running = [&]() -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      for (int i = 0; i < 1000; ++i) {
        const int daemon = pid_in(daemon_pid_file());
        if (fs::exists(home_ / "helper.pid") && daemon > 1 && process_running(daemon)) {
          break;
        }
        timer.expires_after(10ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
    };
    using namespace asio::experimental::awaitable_operators;
    if (c.abandon) {
      auto raced = test::run_until_done(
          io_, runner->run_browser_step(NRV_FAKE_AGENT_BROWSER, {"hang"}, std::move(step)) ||
                   until_running());
      EXPECT_EQ(raced.index(), 1u);
    } else {
      auto cancel_when_running = [&]() -> asio::awaitable<void> {
        co_await until_running();
        cancel.cancel();
      };
      auto both = test::run_until_done(
          io_, runner->run_browser_step(NRV_FAKE_AGENT_BROWSER, {"hang"}, std::move(step)) &&
                   cancel_when_running());
      ASSERT_FALSE(both.has_value());
      EXPECT_EQ(both.error(), "Stopped.");
    }
    const int helper = pid_in(home_ / "helper.pid");
    const int daemon = pid_in(daemon_pid_file());
    ASSERT_GT(helper, 0);
    ASSERT_GT(daemon, 1);
    EXPECT_TRUE(test::wait_until(kGoneWithin, [&] { return !process_running(helper); }));
    EXPECT_TRUE(test::wait_until(kGoneWithin, [&] { return !process_running(daemon); }));
  }
}

TEST_F(BrowserRunnerItest, OnlyTheSessionsOwnBackgroundProcessIsEnded) {
  // A recorded process id that is not the helper's background process is left alone.
  test::Program other({.arguments = {"sleep", "60"}});
  fs::create_directories(daemon_pid_file().parent_path());
  test::write_file(daemon_pid_file(), std::to_string(other.pid()) + "\n");
  EXPECT_FALSE(end_helper_daemon(NRV_FAKE_AGENT_BROWSER, browser_helper_env("/x.json")));
  EXPECT_TRUE(process_running(other.pid()));
}

// The helper's pid file is read as a state file: only the helper's own regular file, never
// through a link nor from a pipe or device, and no more than a pid's worth of it.
TEST_F(BrowserRunnerItest, APidFileOfAnotherKindNamesNoBackgroundProcess) {
  auto started = run(*make_browser_runner(), {"daemon"}, options());
  ASSERT_TRUE(started.has_value()) << started.error();
  const int daemon = pid_in(daemon_pid_file());
  ASSERT_GT(daemon, 1);
  const auto env = options().environment;
  ASSERT_TRUE(find_helper_daemon(NRV_FAKE_AGENT_BROWSER, env).has_value());
  const std::string pid_line = std::to_string(daemon) + "\n";
  const fs::path elsewhere = home_ / "elsewhere.pid";
  test::write_file(elsewhere, pid_line);

  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Case> cases = {
      {"a link to a file naming the process",
       [&](const fs::path& file) { fs::create_symlink(elsewhere, file); }},
      {"a link to /dev/zero", [](const fs::path& file) { fs::create_symlink("/dev/zero", file); }},
      {"a pipe", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"a folder", [](const fs::path& file) { fs::create_directory(file); }},
      {"the pid after a megabyte of blanks",
       [&](const fs::path& file) { test::write_file(file, std::string(1 << 20, ' ') + pid_line); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(daemon_pid_file());
    c.make(daemon_pid_file());
    EXPECT_FALSE(find_helper_daemon(NRV_FAKE_AGENT_BROWSER, env).has_value()) << c.name;
    EXPECT_FALSE(end_helper_daemon(NRV_FAKE_AGENT_BROWSER, env)) << c.name;
    EXPECT_TRUE(process_running(daemon)) << c.name;
  }
  fs::remove_all(daemon_pid_file());
  test::write_file(daemon_pid_file(), pid_line);
  EXPECT_TRUE(end_helper_daemon(NRV_FAKE_AGENT_BROWSER, env));
  EXPECT_TRUE(test::wait_until(kGoneWithin, [&] { return !process_running(daemon); }));
}

// A page that stops answering part-way through a step: the step answers within its own time, as
// one that took too long, and no helper run starts after that time. Each run's own limit lies
// far past any test, so only the step's time can end it.
TEST_F(BrowserRunnerItest, APageStepEndsWithinItsTimeWhenTheHelperStopsAnswering) {
  constexpr auto kRunLimitPastAnyTest = std::chrono::milliseconds(std::chrono::hours(1));
  // Long enough for the answered runs' process starts on a loaded machine (up to about a third
  // of a second seen), so that only the unanswered run uses it up.
  constexpr auto kStepTime = 2000ms;
  const std::string fill = R"({"op": "act", "action": "fill", "target": "@e7", "text": "v"})";
  // The step is on a web page: its tab, in front, shows one, and says it shows.
  const std::string on_the_web =
      R"([{"success": true, "result": {"tabs": [{"index": 0, "title": "Form",)"
      R"( "url": "https://example.test/form", "active": true}]}},)"
      R"( {"success": true, "result": {"result": "visible"}}])";
  // The field shows: its box is drawn and no part of the page hides it.
  const std::string shown =
      R"([{"success": true, "result": {"x": 10, "y": 10, "width": 100,)"
      R"( "height": 20}}, {"success": true, "result": {"result": {"hidden": []}}}])";
  // Enabled, not read-only, not content-editable, no type, empty, no part of the browser's own.
  const std::string field_checks =
      R"([{"success": true, "result": {"enabled": true}},)"
      R"( {"success": true, "result": {"value": null}}, {"success": true, "result": {"value": null}},)"
      R"( {"success": true, "result": {"value": null}}, {"success": true, "result": {"value": ""}},)"
      R"( {"success": true, "result": {"text": ""}}, {"success": true, "result": {"value": null}}])";
  struct Case {
    const char* name;
    std::vector<std::string> answers;  // the runs the helper answers before it stops answering
    std::string unanswered;            // a command of the run that goes unanswered
  };
  const std::vector<Case> cases = {
      {"the look at the tab in front goes unanswered", {}, R"(["tab","list"])"},
      {"the field's visibility check goes unanswered", {on_the_web}, R"(["get","box","@e7"])"},
      {"the field's checks go unanswered", {on_the_web, shown}, R"(["is","enabled","@e7"])"},
      {"the fill goes unanswered after the field's checks",
       {on_the_web, shown, field_checks},
       R"(["fill","@e7","v"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TempDir answers;
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      test::write_file(answers / std::to_string(i + 1), c.answers[i]);
    }
    test::ScopedEnv answering("FAKE_HELPER_ANSWERS", answers.path().c_str());
    auto system = std::make_shared<test::FakeBrowserSystem>();
    system->listeners[21000].ids = {"b-1"};
    BrowserConfig config;
    config.data_dir = home_ / "browser";
    fs::create_directories(config.data_dir);
    fs::permissions(config.data_dir, fs::perms::owner_all);
    config.agent_browser = NRV_FAKE_AGENT_BROWSER;
    config.executable = fs::path("/usr/lib/chromium/chromium");
    config.system = system;
    config.runner = make_browser_runner(kRunLimitPastAnyTest);
    config.start_lock = make_browser_start_lock();
    config.helper_version_checked->store(true);
    config.page_step_limit = kStepTime;
    auto shared = std::make_shared<const BrowserConfig>(config);

    const EngineOutcome outcome = test::run_until_done(
        io_, run_browser_page(shared, read_browser_page_request(*read_json(fill)), std::nullopt,
                              CancellationToken{}));
    EXPECT_TRUE(outcome.is_error);
    EXPECT_EQ(outcome.text, "The browser step took too long.");
    std::ifstream count_file(answers / "count");
    int runs = 0;
    count_file >> runs;
    EXPECT_EQ(runs, static_cast<int>(c.answers.size()) + 1);
    EXPECT_THAT(test::read_file(answers / (std::to_string(runs) + ".run")),
                HasSubstr(c.unanswered));
    // The ended run's background process goes with it, before the next case starts its own.
    const int daemon = pid_in(daemon_pid_file());
    EXPECT_TRUE(test::wait_until(kGoneWithin, [&] { return !process_running(daemon); }));
  }
}

}  // namespace
}  // namespace nrv
