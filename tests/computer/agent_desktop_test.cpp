// The agent-desktop engine's record, permission probe and dispatch, over a scripted runner.

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async_run.hpp"
#include "engine/desktop_helper.hpp"
#include "engine_printers.hpp"
#include "nrv/computer/agent_desktop.hpp"
#include "nrv/test/temp_dir.hpp"
#include "scripted_runner.hpp"

namespace nrv {
namespace {

namespace asio = boost::asio;
using test::reply_of;
using test::run_until_done;
using test::ScriptedRunner;

// Fixture shared by the engine tests: it writes an empty regular file named agent-desktop in a
// fresh temp directory and keeps one ScriptedRunner, so a test can preload runner_->replies and
// later inspect runner_->calls across every engine it builds.
class AgentDesktopRecord : public ::testing::Test {
 protected:
  AgentDesktopRecord() {
    helper_path_ = temp_.path() / "agent-desktop";
    // The file only has to exist as a regular file; the probe test below shows that a missing path
    // or a directory turns permissions off without reaching the runner.
    std::ofstream(helper_path_) << "";
  }

  // Each call builds a fresh engine over the same runner_, so recorded calls and queued replies
  // carry over between engines unless a test clears them.
  std::shared_ptr<AgentDesktopEngine> engine(Platform platform = Platform::Linux) {
    return std::make_shared<AgentDesktopEngine>(helper_path_, runner_, platform);
  }

  EngineResult call(ComputerEngine& engine, std::string tool, Json arguments = Json::object()) {
    // Drives io_ only until this one tool call finishes, passing an empty value as call_tool's
    // third argument.
    return run_until_done(io_, engine.call_tool(std::move(tool), std::move(arguments), {}));
  }

  asio::io_context io_;
  test::TempDir temp_;
  std::filesystem::path helper_path_;
  std::shared_ptr<ScriptedRunner> runner_ = std::make_shared<ScriptedRunner>();
};

TEST_F(AgentDesktopRecord, CallsBeforeAStartAndAfterAStopAreRefused) {
  auto engine = this->engine();
  EXPECT_EQ(engine->engine_name(), "agent-desktop");
  EXPECT_FALSE(engine->is_running());
  // Before any start, a call is refused with kEngineNotRunning rather than answered.
  EXPECT_EQ(call(*engine, "get_recording_state"), std::unexpected(std::string(kEngineNotRunning)));

  // The flag changes when the start is asked for, before it is awaited.
  auto start = engine->start_engine();
  // is_running is already true here although the start awaitable has not run yet.
  EXPECT_TRUE(engine->is_running());
  EXPECT_EQ(run_until_done(io_, std::move(start)), EngineStartResult("1.4.0"));
  EXPECT_TRUE(call(*engine, "get_recording_state").has_value());

  auto stop = engine->stop_engine();
  // Likewise, stopping clears the flag at the call, before the stop is awaited.
  EXPECT_FALSE(engine->is_running());
  run_until_done(io_, std::move(stop));
  EXPECT_EQ(call(*engine, "get_recording_state"), std::unexpected(std::string(kEngineNotRunning)));
  // A stopped engine can be started again and reports the same version.
  EXPECT_EQ(run_until_done(io_, engine->start_engine()), EngineStartResult("1.4.0"));
  // Starting, stopping and get_recording_state never invoke the runner.
  EXPECT_TRUE(runner_->calls.empty());
}

TEST_F(AgentDesktopRecord, WithoutAHelperEveryCallFailsAndPermissionsAreOff) {
  // Built with no helper path and no runner; start still succeeds, but afterwards every tool, even
  // an unknown name, fails with kEngineMissing instead of kEngineNotRunning.
  AgentDesktopEngine engine(std::nullopt, Platform::Linux);
  EXPECT_EQ(call(engine, "get_recording_state"), std::unexpected(std::string(kEngineNotRunning)));
  EXPECT_EQ(run_until_done(io_, engine.start_engine()), EngineStartResult("1.4.0"));
  for (const char* tool : {"get_recording_state", "click", "get_window_state", "Nothing"}) {
    EXPECT_EQ(call(engine, tool), std::unexpected(std::string(kEngineMissing))) << tool;
  }
  EXPECT_FALSE(run_until_done(io_, engine.permissions_granted()));
}

TEST_F(AgentDesktopRecord, PermissionProbeComparesExactly) {
  struct Case {
    const char* name;
    Json reply;
    bool granted;
  };
  // The cases show that "ok" is tested for truthiness (1 and the text "false" pass, 0 fails),
  // while the state must equal "granted" exactly, including letter case. A non-object
  // accessibility or a null data also gives false.
  const Case cases[] = {
      {"granted", {{"ok", true}, {"data", {{"accessibility", {{"state", "granted"}}}}}}, true},
      {"letter case", {{"ok", true}, {"data", {{"accessibility", {{"state", "Granted"}}}}}}, false},
      {"ok one", {{"ok", 1}, {"data", {{"accessibility", {{"state", "granted"}}}}}}, true},
      {"ok text false",
       {{"ok", "false"}, {"data", {{"accessibility", {{"state", "granted"}}}}}},
       true},
      {"ok zero", {{"ok", 0}, {"data", {{"accessibility", {{"state", "granted"}}}}}}, false},
      {"not ok", {{"ok", false}, {"data", {{"accessibility", {{"state", "granted"}}}}}}, false},
      {"state missing", {{"ok", true}, {"data", {{"accessibility", Json::object()}}}}, false},
      {"accessibility a text", {{"ok", true}, {"data", {{"accessibility", "granted"}}}}, false},
      {"data null", {{"ok", true}, {"data", nullptr}}, false},
  };
  for (const Case& c : cases) {
    // Cleared per case so the size check counts only this case's single probe.
    runner_->calls.clear();
    runner_->replies = {reply_of(c.reply)};
    auto engine = this->engine();
    EXPECT_EQ(run_until_done(io_, engine->permissions_granted()), c.granted) << c.name;
    ASSERT_EQ(runner_->calls.size(), 1u) << c.name;
    // Each probe runs the helper with the one argument "permissions", a 10-second timeout, no
    // input and no cancel handle.
    EXPECT_EQ(runner_->calls[0].arguments, std::vector<std::string>{"permissions"});
    EXPECT_EQ(runner_->calls[0].options.timeout, std::chrono::milliseconds(10'000));
    EXPECT_FALSE(runner_->calls[0].options.input.has_value());
    EXPECT_FALSE(runner_->calls[0].options.cancel.has_value());
  }
}

TEST_F(AgentDesktopRecord, PermissionsAreOffWhenTheHelperIsNoRegularFile) {
  // Neither a missing file nor a directory counts as a helper, and no process is run for either.
  for (const std::filesystem::path& path : {temp_.path() / "missing", temp_.path()}) {
    AgentDesktopEngine engine(path, runner_, Platform::Linux);
    EXPECT_FALSE(run_until_done(io_, engine.permissions_granted())) << path;
  }
  EXPECT_TRUE(runner_->calls.empty());
}

TEST_F(AgentDesktopRecord, DispatchAnswersWithoutTheHelper) {
  auto engine = this->engine();
  run_until_done(io_, engine->start_engine());

  // The recording state is answered by the engine itself, off by default.
  EXPECT_EQ(call(*engine, "get_recording_state"),
            EngineResult(EngineOutcome{.text = "Recording is off.",
                                       .image = std::nullopt,
                                       .structured = Json{{"enabled", false}},
                                       .is_error = false}));
  // Tool names match case-sensitively, so "Click" and "GET_WINDOW_STATE" are unknown, and the
  // error text echoes the name back.
  for (const char* tool : {"Click", "GET_WINDOW_STATE", "record_screen", ""}) {
    EXPECT_EQ(
        call(*engine, tool),
        EngineResult(EngineOutcome{.text = std::string(tool) + " isn't available on this computer.",
                                   .image = std::nullopt,
                                   .structured = std::nullopt,
                                   .is_error = true}))
        << tool;
  }
  // A text, null, object or absent keys value is a failed call (unexpected), not an error outcome
  // the agent reads.
  for (const Json& keys : {Json("ctrl+c"), Json(nullptr), Json::object()}) {
    EXPECT_EQ(call(*engine, "hotkey", Json{{"keys", keys}}),
              std::unexpected(std::string("args.keys is not iterable")))
        << keys;
  }
  EXPECT_EQ(call(*engine, "hotkey"), std::unexpected(std::string("args.keys is not iterable")));

  // A token the table does not hold is refused, also null, and nothing runs at coordinates.
  for (const char* tool : {"click", "scroll", "type_text"}) {
    // Null, a well-formed but unissued token and a number are all refused even with x and y given,
    // so there is no fallback to coordinates.
    for (const Json& token : {Json(nullptr), Json("s00000001:1"), Json(5)}) {
      EXPECT_EQ(call(*engine, tool, Json{{"element_token", token}, {"x", 10}, {"y", 10}}),
                EngineResult(EngineOutcome{.text = "That control is from an old read of the "
                                                   "window. Read the window again and use its "
                                                   "new tokens.",
                                           .image = std::nullopt,
                                           .structured = std::nullopt,
                                           .is_error = true}))
          << tool << " " << token;
    }
  }
  // Every answer above came without running the helper.
  EXPECT_TRUE(runner_->calls.empty());
}

TEST(DesktopArguments, NumbersReadAsAScriptDoes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Json value;
    double number;
  };
  // Strings are trimmed, and empty or blank text gives 0. Only "Infinity" is accepted as a word,
  // while "inf", "nan" and hex give NaN. Overflow saturates to ±infinity and underflow to 0.
  // "1000e-310" gives 1e-307, so the whole value is converted rather than the exponent
  // underflowing on its own. Arrays and objects give NaN.
  const Case cases[] = {
      {nullptr, 0},
      {true, 1},
      {false, 0},
      {7, 7},
      {-2.5, -2.5},
      {"", 0},
      {" \t\n ", 0},
      {" 12.5 ", 12.5},
      {"+5", 5},
      {"-.5", -0.5},
      {"5.", 5},
      {"1e2", 100},
      {"1E-2", 0.01},
      {"Infinity", inf},
      {"-Infinity", -inf},
      {"1e400", inf},
      {"-1e400", -inf},
      {"1e-400", 0},
      {"0.0001e-400", 0},
      {"1000e-310", 1e-307},
      {"abc", nan},
      {"0x10", nan},
      {"inf", nan},
      {"nan", nan},
      {"1e", nan},
      {".", nan},
      {"1 2", nan},
      {"--1", nan},
      {"0." + std::string(400, '0') + "1", 0},
      {"1" + std::string(400, '0'), inf},
      {Json::array(), nan},
      {Json::object(), nan},
  };
  for (const Case& c : cases) {
    const double got = desktop_detail::script_number(&c.value);
    // NaN never equals itself, so those cases are checked with isnan.
    if (std::isnan(c.number)) {
      EXPECT_TRUE(std::isnan(got)) << c.value;
    } else {
      // EXPECT_DOUBLE_EQ allows a few units of rounding, e.g. for "1E-2" against 0.01.
      EXPECT_DOUBLE_EQ(got, c.number) << c.value;
    }
  }
  // A null pointer, meaning no value at all, gives NaN, whereas a Json null gives 0.
  EXPECT_TRUE(std::isnan(desktop_detail::script_number(nullptr)));
  // The text "3" under key "n" reads as 3, and the default 9 is used only when the key is absent.
  EXPECT_EQ(desktop_detail::number_argument(Json{{"n", "3"}}, "n", 9), 3);
  EXPECT_EQ(desktop_detail::number_argument(Json::object(), "n", 9), 9);
}

}  // namespace
}  // namespace nrv
