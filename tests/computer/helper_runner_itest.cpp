// The agent-desktop runner against the stand-in helper program, run for real.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "engine_printers.hpp"
#include "nrv/base/json.hpp"
#include "nrv/base/text.hpp"
#include "nrv/computer/helper_calls.hpp"
#include "nrv/computer/helper_runner.hpp"
#include "nrv/computer/picture.hpp"
#include "nrv/computer/temp_folder.hpp"
#include "nrv/test/temp_dir.hpp"

namespace nrv {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Reuses the fixture's io_context: restart() after run() lets the next call run it again, and an
// exception from the task is rethrown here.
template <class T>
T run_task(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
    failure = error;
    if (!error) {
      result = std::move(value);
    }
  });
  io.run();
  io.restart();
  if (failure) {
    std::rethrow_exception(failure);
  }
  return std::move(*result);
}

// Whether the process has ended: gone, or a zombie waiting to be reaped.
bool process_ended(pid_t pid) {
  // An empty read is taken as the process being gone. The state letter follows the last closing
  // parenthesis and a space; rfind is used because the command name itself may contain
  // parentheses.
  const std::string text = test::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (text.empty()) {
    return true;
  }
  auto close = text.rfind(')');
  // Z is a zombie waiting to be reaped and X a dead process.
  return close != std::string::npos && close + 2 < text.size() &&
         (text[close + 2] == 'Z' || text[close + 2] == 'X');
}

// A SIGKILL takes effect a moment after it is sent; wait for it with a generous bound.
bool ends_soon(pid_t pid) {
  // 1000 tries of 5 ms bound the wait at about five seconds.
  for (int i = 0; i < 1000; ++i) {
    if (process_ended(pid)) {
      return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Waits (on the runtime) until the stand-in helper has written its pid file.
asio::awaitable<void> until_exists(std::filesystem::path file) {
  // Polls every 2 ms on the coroutine's executor, so other work on the same io_context keeps
  // running while it waits.
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (!std::filesystem::exists(file)) {
    tick.expires_after(2ms);
    co_await tick.async_wait(asio::use_awaitable);
  }
}

std::vector<pid_t> read_pids(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<pid_t> pids;
  // Reads whitespace-separated pids until the first read fails; a file that cannot be opened gives
  // an empty list.
  for (pid_t pid = 0; in >> pid;) {
    pids.push_back(pid);
  }
  return pids;
}

// The pids the stand-in helper writes, once there are `count` of them (a safety net of 10 s).
std::vector<pid_t> wait_for_pids(const std::filesystem::path& file, std::size_t count) {
  std::vector<pid_t> pids = read_pids(file);
  // 2000 tries of 5 ms make the ten-second bound; fewer than count pids may come back, which
  // callers check.
  for (int i = 0; i < 2000 && pids.size() < count; ++i) {
    std::this_thread::sleep_for(5ms);
    pids = read_pids(file);
  }
  return pids;
}

class HelperRunnerTest : public ::testing::Test {
 protected:
  // Scripts the stand-in helper: `action` for every command.
  void script(Json action) {
    // The key * applies the action whatever command the helper is given. The file is rewritten on
    // each call, so later runs in a test see only the last script.
    Json document{{"commands", {{"*", std::move(action)}}}};
    test::write_file(script_path_, document.dump());
  }

  Envelope run(std::vector<std::string> args, HelperRunOptions options = {}) {
    return run_task(
        io_, run_desktop_helper(NRV_FAKE_AGENT_DESKTOP, std::move(args), std::move(options)));
  }

  static EnvelopeError no_answer(std::string message) {
    return EnvelopeError{"NO_ANSWER", std::move(message), std::nullopt};
  }

  test::TempDir dir_;
  std::filesystem::path script_path_ = dir_ / "script.json";
  // Points the helper program at the script file. Members are built in declaration order, so
  // script_path_ needs dir_ first and env_ needs script_path_.
  test::ScopedEnv env_{"NRV_FAKE_AGENT_DESKTOP_SCRIPT", script_path_.c_str()};
  asio::io_context io_;
};

// A reply that reads as an envelope is kept despite a non-zero exit code and noise on standard
// error; keys outside the envelope are dropped.
TEST_F(HelperRunnerTest, ValidReplyIsKeptWhateverTheExitCode) {
  Json reply{{"ok", true}, {"data", {{"x", 1}}}, {"extra", "ignored"}};
  for (int code : {0, 1, 3}) {
    script({{"reply", reply}, {"exit", code}, {"stderr", "noise"}});
    Envelope got = run({"list-windows"});
    EXPECT_EQ(got.ok, Json(true)) << code;
    EXPECT_EQ(got.data, (Json{{"x", 1}})) << code;
    EXPECT_FALSE(got.error.has_value()) << code;
  }
}

// When standard output is not one acceptable envelope, the message comes from standard error,
// trimmed of surrounding whitespace and cut to 300 characters. When standard error is blank, the
// message is kHelperNoAnswer.
TEST_F(HelperRunnerTest, UnacceptableOutputGivesNoAnswerFromStandardError) {
  struct Case {
    const char* name;
    std::string stdout_text;
    std::string stderr_text;
    std::string message;
  };
  std::string accented;
  for (int i = 0; i < 400; ++i) {
    accented += "é";
  }
  const std::vector<Case> cases = {
      {"second value", R"({"ok":true} {"ok":false})", "broken pipe", "broken pipe"},
      {"ok twice", R"({"ok":true,"ok":false})", "twice", "twice"},
      {"error code twice", R"({"ok":false,"error":{"code":"A","code":"B"}})", "dup", "dup"},
      {"wrong type", R"({"ok":false,"error":{"message":5}})", "type", "type"},
      {"empty output, padded word", "", "   word\n", "word"},
      {"malformed, blank stderr", "{not json", " \n\t ", std::string(kHelperNoAnswer)},
      {"nothing at all", "", "", std::string(kHelperNoAnswer)},
      {"stderr cut to 300 characters", "", accented, truncate_chars(accented, 300)},
  };
  for (const Case& c : cases) {
    script({{"stdout", c.stdout_text}, {"stderr", c.stderr_text}, {"exit", 2}});
    Envelope got = run({"snapshot"});
    EXPECT_EQ(got, no_answer_error(c.message)) << c.name;
    EXPECT_EQ(got.error, no_answer(c.message)) << c.name;
  }
  // Standard error that is no valid UTF-8: each bad sequence becomes one U+FFFD. Standard
  // output that is no valid UTF-8 is no reply.
  script({{"stdout_hex", "7b226f6b223a2280ff227d"},          // {"ok":"\x80\xFF"}
          {"stderr_hex", "20626164e282206279746520ff0a"}});  // " bad\xE2\x82 byte \xFF\n"
  // The leading space and trailing newline of standard error are trimmed as well.
  EXPECT_EQ(run({"snapshot"}), no_answer_error("bad\xEF\xBF\xBD byte \xEF\xBF\xBD"));
  // Confirms the expected cut really holds 300 characters, so the case above tests the limit
  // itself.
  EXPECT_EQ(count_chars(truncate_chars(accented, 300)), 300u);
}

TEST_F(HelperRunnerTest, OutputPastTheLimitIsAnErrorNotHeldInMemory) {
  // A helper that writes without end: a valid reply, then more than the runner reads.
  const std::string command = "printf '{\"ok\":true,\"data\":null}'; head -c " +
                              std::to_string(kHelperOutputLimit + 1024) +
                              " /dev/zero | tr '\\0' ' '";
  Envelope got = run_task(io_, run_desktop_helper("/bin/sh", {"-c", command}, {}));
  EXPECT_EQ(got, no_answer_error(std::string(kHelperOverLimit)));
}

TEST_F(HelperRunnerTest, ArgumentsAndStandardInputReachTheHelper) {
  script({{"echo", true}});
  // More than a pipe holds: the input is written beside the wait.
  std::string big(1 << 20, 'x');
  big += "\n€ end";
  HelperRunOptions options;
  options.input = big;
  // Arguments arrive unchanged, including one with a space and an empty one; echo returns them in
  // data.args and the input in data.stdin.
  Envelope got = run({"--headed", "type", "two words", "", "--session", "norvessa"}, options);
  EXPECT_EQ(got.data["args"], (Json{"--headed", "type", "two words", "", "--session", "norvessa"}));
  EXPECT_EQ(got.data["stdin"], big);

  // Without input the helper reads end of input at once.
  got = run({"clipboard-get"});
  EXPECT_EQ(got.data["stdin"], "");
}

TEST_F(HelperRunnerTest, ProgramThatCannotStartGivesTheSystemText) {
  // A path that cannot start gives a NO_ANSWER reply. Its text comes from the system, so only its
  // shape is checked: not empty and at most 300 characters.
  Envelope got = run_task(io_, run_desktop_helper(dir_ / "no-such-helper", {"permissions"}, {}));
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.error->code, "NO_ANSWER");
  ASSERT_TRUE(got.error->message.has_value());
  EXPECT_FALSE(got.error->message->empty());
  EXPECT_LE(count_chars(*got.error->message), 300u);
  EXPECT_EQ(got.ok, Json(false));
}

TEST_F(HelperRunnerTest, TimeLimitKillsTheHelperAndItsGroup) {
  auto pid_file = dir_ / "pids";
  // The helper starts a background child, writes both pids and never answers. The 100 ms limit
  // must then end both processes, so the kill reaches the child too.
  script({{"background_child", true}, {"pid_file", pid_file.string()}, {"hang", true}});

  HelperRunOptions options;
  options.timeout = 100ms;
  std::optional<Envelope> got;
  asio::co_spawn(io_, run_desktop_helper(NRV_FAKE_AGENT_DESKTOP, {"screenshot"}, options),
                 [&](std::exception_ptr, Envelope envelope) { got = std::move(envelope); });
  // The helper starts and the time limit is set; its end is handled only once the helper has
  // started its child, however slowly a loaded machine starts them.
  io_.poll();
  const std::vector<pid_t> pids = wait_for_pids(pid_file, 2);
  ASSERT_EQ(pids.size(), 2u);
  // run() now handles the expired limit, the kill and the reply.
  io_.run();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, no_answer_error(std::string(kHelperTimedOut)));
  for (pid_t pid : pids) {
    EXPECT_TRUE(ends_soon(pid)) << pid;
  }
}

TEST_F(HelperRunnerTest, RunnerDefaultTimeLimitAppliesWhenNoneIsGiven) {
  auto pid_file = dir_ / "pids";
  script({{"pid_file", pid_file.string()}, {"hang", true}});
  // The second argument is the runner's own limit, used when the options give none.
  auto runner = std::make_shared<DesktopHelperRunner>(NRV_FAKE_AGENT_DESKTOP, 100ms);
  std::optional<Envelope> got;
  asio::co_spawn(io_, runner->run_helper({"list-apps"}, {}),
                 [&](std::exception_ptr, Envelope envelope) { got = std::move(envelope); });
  // As above: the time limit's end is handled once the helper is known to run.
  io_.poll();
  const std::vector<pid_t> pids = wait_for_pids(pid_file, 1);
  ASSERT_EQ(pids.size(), 1u);
  io_.run();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, no_answer_error(std::string(kHelperTimedOut)));
  EXPECT_TRUE(ends_soon(pids[0]));
}

TEST_F(HelperRunnerTest, CancelEndsTheRunAndKillsTheHelper) {
  auto pid_file = dir_ / "pids";
  script({{"background_child", true}, {"pid_file", pid_file.string()}, {"hang", true}});
  CancellationToken cancel;

  // Cancel once the helper is known to run.
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        co_await until_exists(pid_file);
        cancel.cancel();
      },
      [](std::exception_ptr) {});
  HelperRunOptions options;
  options.cancel = cancel;
  // kHelperAborted, not kHelperTimedOut, marks the end as a cancellation.
  EXPECT_EQ(run({"click"}, options), no_answer_error(std::string(kHelperAborted)));
  auto pids = read_pids(pid_file);
  ASSERT_EQ(pids.size(), 2u);
  for (pid_t pid : pids) {
    EXPECT_TRUE(ends_soon(pid)) << pid;
  }
}

TEST_F(HelperRunnerTest, AbandonedRunKillsTheHelper) {
  using namespace asio::experimental::awaitable_operators;
  auto pid_file = dir_ / "pids";
  script({{"background_child", true}, {"pid_file", pid_file.string()}, {"hang", true}});

  // The caller races the run against something else, which wins.
  const std::filesystem::path helper = NRV_FAKE_AGENT_DESKTOP;
  const std::vector<std::string> args{"snapshot"};
  // The || operator cancels the losing operation once the other finishes. Index 1 means
  // until_exists won, and the cancelled run must still end both processes.
  auto raced = run_task(io_, [&]() -> asio::awaitable<bool> {
    // (GCC 12 cannot build a list from string literals inside a co_await expression.)
    auto winner = co_await (run_desktop_helper(helper, args, {}) || until_exists(pid_file));
    co_return winner.index() == 1;
  }());
  EXPECT_TRUE(raced);
  auto pids = read_pids(pid_file);
  ASSERT_EQ(pids.size(), 2u);
  for (pid_t pid : pids) {
    EXPECT_TRUE(ends_soon(pid)) << pid;
  }

  // The runtime goes away with the run still waiting.
  std::filesystem::remove(pid_file);
  {
    // stop() ends run() with the helper still running, and leaving the block destroys the
    // io_context with the run suspended; the test expects both processes to end anyway.
    asio::io_context short_lived;
    asio::co_spawn(short_lived, run_desktop_helper(helper, args, {}),
                   [](std::exception_ptr, Envelope) {});
    asio::co_spawn(short_lived, until_exists(pid_file),
                   [&](std::exception_ptr) { short_lived.stop(); });
    short_lived.run();
  }
  pids = read_pids(pid_file);
  ASSERT_EQ(pids.size(), 2u);
  for (pid_t pid : pids) {
    EXPECT_TRUE(ends_soon(pid)) << pid;
  }
}

// A token cancelled before the call aborts without waiting on the hanging helper.
TEST_F(HelperRunnerTest, TokenCancelledBeforehandAbortsAtOnce) {
  script({{"hang", true}});
  CancellationToken cancel;
  cancel.cancel();
  HelperRunOptions options;
  options.cancel = cancel;
  EXPECT_EQ(run({"press"}, options), no_answer_error(std::string(kHelperAborted)));
}

// After a normal reply the helper's background child keeps running, so the test kills it by hand
// to clean up.
TEST_F(HelperRunnerTest, NormalExitLeavesWhatTheHelperStartedRunning) {
  auto pid_file = dir_ / "pids";
  script({{"background_child", true}, {"pid_file", pid_file.string()}, {"reply", {{"ok", true}}}});
  Envelope got = run({"launch", "editor"});
  EXPECT_EQ(got.ok, Json(true));
  auto pids = read_pids(pid_file);
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_FALSE(process_ended(pids[1]));
  kill(pids[1], SIGKILL);
  EXPECT_TRUE(ends_soon(pids[1]));
}

// Eight runs on one runner and one io_context proceed together. Each reply must echo its own
// arguments and input, so nothing from one run reaches another.
TEST_F(HelperRunnerTest, RunsShareNothing) {
  script({{"echo", true}});
  auto runner = std::make_shared<DesktopHelperRunner>(NRV_FAKE_AGENT_DESKTOP);
  std::vector<Envelope> replies(8);
  for (std::size_t i = 0; i < replies.size(); ++i) {
    HelperRunOptions options;
    options.input = "input " + std::to_string(i);
    asio::co_spawn(
        io_, runner->run_helper({"find", std::to_string(i)}, options),
        [&replies, i](std::exception_ptr, Envelope reply) { replies[i] = std::move(reply); });
  }
  io_.run();
  for (std::size_t i = 0; i < replies.size(); ++i) {
    EXPECT_EQ(replies[i].data["args"], (Json{"find", std::to_string(i)}));
    EXPECT_EQ(replies[i].data["stdin"], "input " + std::to_string(i));
  }
}

// A crash gives a NO_ANSWER error, which helper_error_outcome handles like any other, so the
// trimmed standard error becomes the text.
TEST_F(HelperRunnerTest, HelperStepsTurnRepliesIntoOutcomes) {
  auto runner = std::make_shared<DesktopHelperRunner>(NRV_FAKE_AGENT_DESKTOP);
  script({{"reply", {{"ok", 1}}}});
  EngineOutcome done =
      run_task(io_, run_helper_step(runner, {"mouse-click"}, "Clicked.", CancellationToken{}));
  EXPECT_EQ(done, (EngineOutcome{"Clicked.", std::nullopt, std::nullopt, false}));

  script(
      {{"reply",
        {{"ok", false},
         {"error", {{"code", "NOT_FOUND"}, {"message", "No window."}, {"suggestion", "Look."}}}}}});
  EngineOutcome failed =
      run_task(io_, run_helper_step(runner, {"mouse-click"}, "Clicked.", CancellationToken{}));
  EXPECT_EQ(failed,
            (EngineOutcome{"No window. Look.", std::nullopt, Json{{"code", "NOT_FOUND"}}, true}));

  // A helper that never answers becomes an error outcome with the NO_ANSWER code.
  script({{"stderr", "crashed\n"}, {"exit", 139}});
  EngineOutcome crashed =
      run_task(io_, run_helper_step(runner, {"press"}, "Pressed.", CancellationToken{}));
  EXPECT_EQ(crashed, (EngineOutcome{"crashed", std::nullopt, Json{{"code", "NO_ANSWER"}}, true}));
}

// The helper writes a 1300 by 650 PNG at the path after --out. Fitting it to width 1280 scales
// both sides by 1280/1300, giving 1280 by 640.
TEST_F(HelperRunnerTest, ScreenshotWrittenByTheHelperIsFitted) {
  script({{"write_png", {{"after", "--out"}, {"width", 1300}, {"height", 650}}},
          {"reply", {{"ok", true}}}});
  auto folder = TempFolder::create(kShotFolderPrefix);
  ASSERT_TRUE(folder.has_value()) << folder.error();
  auto shot = folder->path() / "shot.png";
  Envelope got = run({"screenshot", "--out", shot.string()});
  EXPECT_EQ(got.ok, Json(true));
  auto picture = load_picture_fit_png(shot, 1280);
  ASSERT_TRUE(picture.has_value()) << picture.error();
  EXPECT_EQ(picture->width, 1280u);
  EXPECT_EQ(picture->height, 640u);
  EXPECT_EQ(picture->mime_type, "image/png");
}

}  // namespace
}  // namespace nrv
