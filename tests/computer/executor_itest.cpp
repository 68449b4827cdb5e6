// The tool executor driven directly, with a scripted engine and the fake web API server for its
// confirmations: the dispatch, the desktop path's order and rules, the cut and the picture.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "command_road_fixture.hpp"
#include "nrv/computer/executor.hpp"
#include "nrv/computer/step_outcome.hpp"

namespace nrv {

// Drives execute_tool directly through the CommandRoadTest fixture. Its engine_road_ records
// engine calls and answers them through a settable handler, and its server_ is the fake web API
// server that answers confirmation checks. Each test wraps one ToolCall in a ComputerCommand and
// runs it to completion. It then inspects the ToolOutcome together with the recorded engine calls,
// the check requests and the StepFlags the executor sets. This PrintTo lets gtest show a failed
// outcome by its message.
inline void PrintTo(const ToolFailed& failed, std::ostream* out) {
  *out << "Failed{" << failed.message << "}";
}

}  // namespace nrv

namespace nrv::test {
namespace {

// The flags are passed on by reference, so the shared_ptr held in this coroutine's frame keeps
// them alive until execute_tool finishes.
boost::asio::awaitable<ToolOutcome> execute(ControlState& state, ComputerCommand command,
                                            CancellationToken deadline, CancellationToken stop,
                                            std::shared_ptr<StepFlags> flags) {
  std::string token = "nrvd1_" + std::string(43, 'Q');
  ToolOutcome outcome = co_await execute_tool(state, command, std::move(token), std::move(deadline),
                                              std::move(stop), *flags);
  co_return outcome;
}

class Executor : public CommandRoadTest {
 protected:
  // When no state is given, the fixture's road_state() is used. The command has no claim
  // generation and no approved target, is not from the phone, and its deadline is kUnixNow plus
  // 60'000.
  ToolOutcome run_tool(ToolCall call, std::shared_ptr<ControlState> state = nullptr) {
    if (!state) {
      state = road_state();
    }
    ComputerCommand command{.id = std::string(kCommandId),
                            .claim_generation = std::nullopt,
                            .approved_target = std::nullopt,
                            .tool = std::move(call),
                            .deadline_at = kUnixNow + 60'000,
                            .from_phone = false};
    // run blocks until the coroutine ends. stop_, deadline_ and flags_ are read at each call, so a
    // test that reassigns them changes only the later calls.
    return run(execute(*state, std::move(command), deadline_, stop_, flags_));
  }

  CancellationToken stop_;
  // deadline_ comes from stop_ through child_token, so the two can be cancelled apart: cancelling
  // only deadline_ reads as a spent budget, and cancelling stop_ reads as the person's stop.
  CancellationToken deadline_ = stop_.child_token();
  std::shared_ptr<StepFlags> flags_ = std::make_shared<StepFlags>();
};

TEST_F(Executor, TheDesktopPathCutsTheTextAndNeverPassesTheAgentsExpectedFocus) {
  engine_road_->set_handler([](const std::string&, const Json&) -> EngineResult {
    // The engine returns 60'000 characters; the outcome keeps the first 50'000, which is the cut
    // under test.
    return EngineOutcome{.text = std::string(60'000, 'z')};
  });
  const ToolOutcome outcome =
      run_tool(ScrollArgs{Json{{"dy", 2}, {"expected_focus", "the agent's guess"}}});
  ASSERT_TRUE(std::holds_alternative<EngineOutcome>(outcome));
  EXPECT_EQ(std::get<EngineOutcome>(outcome).text, std::string(50'000, 'z'));
  const auto calls = engine_road_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].tool, "scroll");
  // Only dy reaches the engine, because expected_focus is stripped from the arguments.
  EXPECT_EQ(calls[0].arguments, (Json{{"dy", 2}}));
  EXPECT_TRUE(flags_->input_started.load()) << "scroll acts: confirmed, then started";
  // Exactly one confirmation check comes before the acting scroll.
  EXPECT_EQ(server_.requests("check").size(), 1u);
}

TEST_F(Executor, ToolsWithoutAnEngineNameAndUnconfiguredBrowserSteps) {
  EXPECT_EQ(run_tool(VoiceAttestArgs{.request_id = "request-0001"}),
            ToolOutcome(ToolFailed{"voice_attest_for_phone isn't available on this computer."}));
  const ToolOutcome page = run_tool(BrowserPageArgs{Json{{"op", "read"}}});
  // With no browser configured, browser_page still goes to the engine under its own name and gets
  // the fixture's default answer.
  EXPECT_EQ(page, ToolOutcome(EngineOutcome{.text = "browser_page done"}));
  EXPECT_EQ(engine_road_->calls().back().tool, "browser_page");
  EXPECT_EQ(server_.requests("check").size(), 0u) << "a page read does not act";
}

TEST_F(Executor, StopsAndDeadlinesReplaceOutcomesByTheirRules) {
  {
    // The server says stop before a click acts: nothing acts and input never started.
    server_.script("check", Answer::json(200, Json{{"stop", true}}));
    // The server answers the check with stop, so scroll ends as stopped_by_person before any
    // engine call.
    EXPECT_EQ(run_tool(ScrollArgs{}), stopped_by_person());
    EXPECT_FALSE(flags_->input_started.load());
    EXPECT_TRUE(flags_->stopped_by_check.load());
    EXPECT_EQ(engine_road_->calls_of("scroll"), 0u);
  }
  {
    // An engine failure after the budget is spent reads as too long.
    stop_ = CancellationToken();
    deadline_ = stop_.child_token();
    deadline_.cancel();
    engine_road_->set_handler([](const std::string&, const Json&) -> EngineResult {
      return std::unexpected(std::string("helper timed out"));
    });
    // An engine error with a spent budget is reported as took_too_long, not as the engine's text.
    EXPECT_EQ(run_tool(GetScreenSizeArgs{}), took_too_long());
    // A success that arrives after the budget is spent stands.
    engine_road_->set_handler([](const std::string&, const Json&) -> EngineResult {
      return EngineOutcome{.text = "late but fine"};
    });
    // With the same spent budget, a success passes through unchanged.
    EXPECT_EQ(run_tool(GetScreenSizeArgs{}), ToolOutcome(EngineOutcome{.text = "late but fine"}));
  }
  {
    // A stop that came while the engine worked wins over its answer.
    stop_ = CancellationToken();
    deadline_ = stop_.child_token();
    engine_road_->set_handler([this](const std::string&, const Json&) -> EngineResult {
      // The stop lands inside the engine call, before its answer returns, so the answer is
      // replaced.
      stop_.cancel();
      return EngineOutcome{.text = "done anyway"};
    });
    EXPECT_EQ(run_tool(ListAppsArgs{}), stopped_by_person());
  }
}

TEST_F(Executor, APictureThatCannotBeReencodedIsDroppedWithANotice) {
  engine_road_->set_handler([](const std::string&, const Json&) -> EngineResult {
    return EngineOutcome{
        .text = "shot",
        .image = EnginePicture{.base64 = "bm90IGEgcGljdHVyZQ==", .mime_type = "image/png"}};
  });
  const ToolOutcome outcome = run_tool(GetDesktopStateArgs{});
  EXPECT_EQ(outcome, ToolOutcome(EngineOutcome{.text = "shot\n\n(The picture couldn't be sent.)"}));
}

TEST_F(Executor, RunCommandRunsInThisComputersShellWithoutConfirmation) {
  // The shell expands $0 and the redirect discards it, so only "ran" has to appear; the command
  // runs with no check request and without marking input as started.
  const ToolOutcome outcome = run_tool(RunCommandArgs{.command = "echo $0 >/dev/null; echo ran"});
  ASSERT_TRUE(std::holds_alternative<EngineOutcome>(outcome));
  EXPECT_FALSE(std::get<EngineOutcome>(outcome).is_error);
  EXPECT_NE(std::get<EngineOutcome>(outcome).text.find("ran"), std::string::npos);
  EXPECT_EQ(server_.requests("check").size(), 0u);
  EXPECT_FALSE(flags_->input_started.load());
}

}  // namespace
}  // namespace nrv::test
