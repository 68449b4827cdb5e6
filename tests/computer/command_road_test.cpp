// The pure parts of the command road: the time budget, which tools act, the check's verdicts,
// the outcome-to-result rules, the result body and its size rule, and the executor's small
// outcome operations.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nrv/computer/command_run.hpp"
#include "nrv/computer/executor.hpp"
#include "nrv/computer/result_posting.hpp"
#include "nrv/computer/step_check.hpp"

namespace nrv {
namespace {

using std::chrono::milliseconds;

// A fixed "now" in Unix milliseconds. Every deadline below is an offset from it.
constexpr std::int64_t kNow = 1'800'000'000'000;

// The budget is the time left minus a 2 s margin, capped per tool. For example, a click with 10 s
// left gets 8 s, and with 10 minutes left it is capped at 43 s. A run_command's cap follows its
// timeout: 30 s gives 48 s, and no timeout gives 138 s. With 2 s left or less, or a deadline that
// has passed, the budget is 0.
TEST(StepBudget, CapsAndMargin) {
  struct Case {
    const char* name;
    ToolCall call;
    std::int64_t left_ms;
    milliseconds budget;
  };
  const std::vector<Case> cases = {
      {"click, 10 s left", ClickArgs{}, 10'000, milliseconds(8'000)},
      {"click, 10 minutes left", ClickArgs{}, 600'000, milliseconds(43'000)},
      {"run_command 30 s, 10 minutes left", RunCommandArgs{.command = "x", .timeout_seconds = 30},
       600'000, milliseconds(48'000)},
      {"run_command without a limit", RunCommandArgs{.command = "x"}, 600'000,
       milliseconds(138'000)},
      {"under 2 s left", GetDesktopStateArgs{}, 1'999, milliseconds(0)},
      {"exactly 2 s left", GetDesktopStateArgs{}, 2'000, milliseconds(0)},
      {"deadline passed", GetDesktopStateArgs{}, -5'000, milliseconds(0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(step_budget(c.call, kNow + c.left_ms, kNow), c.budget) << c.name;
  }
}

TEST(StepCheck, ActingToolsAndVerdicts) {
  const std::vector<Tool> acting = {Tool::clipboard_write, Tool::click,    Tool::type_text,
                                    Tool::press_key,       Tool::hotkey,   Tool::scroll,
                                    Tool::open_app,        Tool::open_url, Tool::vault_fill};
  // run_command, clipboard reads and voice attestation don't count as acting. browser_page acts
  // only when its op is "act".
  EXPECT_TRUE(is_acting_tool(ClickArgs{}));
  EXPECT_TRUE(is_acting_tool(OpenAppArgs{.name = "x"}));
  EXPECT_FALSE(is_acting_tool(GetDesktopStateArgs{}));
  EXPECT_FALSE(is_acting_tool(ClipboardReadArgs{}));
  EXPECT_FALSE(is_acting_tool(RunCommandArgs{}));
  EXPECT_FALSE(is_acting_tool(VoiceAttestArgs{}));
  EXPECT_TRUE(is_acting_tool(BrowserPageArgs{Json{{"op", "act"}}}));
  EXPECT_FALSE(is_acting_tool(BrowserPageArgs{Json{{"op", "read"}}}));
  EXPECT_EQ(acting.size(), 9u);

  struct Case {
    PostResult reply;
    CheckVerdict verdict;
  };
  // Builds a reply that arrived with the given status and parsed body.
  auto answer = [](std::uint16_t status, Json body) {
    return PostResult(ApiReply{.status = status, .body = std::move(body), .text = ""});
  };
  // Only a 200 answer whose `stop` is a boolean decides the verdict. A string "true", a missing
  // key, a null or array body, a non-200 status and a transport failure are all Unconfirmed.
  const std::vector<Case> cases = {
      {answer(200, Json{{"stop", false}}), CheckVerdict::Continue},
      {answer(200, Json{{"stop", true}, {"other", 1}}), CheckVerdict::Stop},
      {answer(200, Json{{"stop", "true"}}), CheckVerdict::Unconfirmed},
      {answer(200, Json::object()), CheckVerdict::Unconfirmed},
      {answer(200, Json()), CheckVerdict::Unconfirmed},  // an HTML page parses to null
      {answer(200, Json::array({false})), CheckVerdict::Unconfirmed},
      {answer(503, Json{{"stop", false}}), CheckVerdict::Unconfirmed},
      {PostResult(std::unexpected(std::string("aborted"))), CheckVerdict::Unconfirmed},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(check_verdict(cases[i].reply), cases[i].verdict) << i;
  }
  // claimGeneration and inputStopped are added to the check body only when they are given.
  EXPECT_EQ(check_body("abcdefgh", std::nullopt, std::nullopt), (Json{{"id", "abcdefgh"}}));
  EXPECT_EQ(check_body("abcdefgh", 7, true),
            (Json{{"id", "abcdefgh"}, {"claimGeneration", 7}, {"inputStopped", true}}));
}

TEST(CommandResult, OutcomesBecomeResults) {
  const std::string long_text(2'500, 'e');
  struct Case {
    const char* name;
    Tool tool;
    ToolOutcome outcome;
    bool uncertain;
    bool input_stopped;
    Json body;  // without "id"
  };
  // A run_command that reports an error still counts as done. A blank error text is replaced by a
  // generic one. Error and failure texts are cut to 2,000 characters. The approval error is the
  // lead, a colon, the reason and a full stop.
  const std::vector<Case> cases = {
      {"output",
       Tool::get_screen_size,
       EngineOutcome{.text = "1920x1080"},
       false,
       false,
       {{"ok", true}, {"result", {{"text", "1920x1080"}}}}},
      {"run_command error stays done",
       Tool::run_command,
       EngineOutcome{.text = "exit 1", .structured = Json{{"exitCode", 1}}, .is_error = true},
       false,
       false,
       {{"ok", true}, {"result", {{"text", "exit 1"}, {"structured", {{"exitCode", 1}}}}}}},
      {"blank error text",
       Tool::click,
       EngineOutcome{.text = "   ", .is_error = true},
       true,
       false,
       {{"ok", false}, {"error", "The computer couldn't do that."}, {"uncertain", true}}},
      {"long error output cut",
       Tool::click,
       EngineOutcome{.text = long_text, .is_error = true},
       false,
       false,
       {{"ok", false}, {"error", std::string(2'000, 'e')}}},
      {"failure with marks",
       Tool::scroll,
       ToolFailed{"Stopped by the person."},
       true,
       true,
       {{"ok", false},
        {"error", "Stopped by the person."},
        {"uncertain", true},
        {"inputStopped", true}}},
      {"long failure cut by characters",
       Tool::scroll,
       ToolFailed{std::string(2'500, 'x')},
       false,
       false,
       {{"ok", false}, {"error", std::string(2'000, 'x')}}},
      {"approval",
       Tool::click,
       ApprovalRequest{.target_hash = std::string(64, 'a'),
                       .reason = "it may pay, buy, send, post, submit or delete",
                       .facts = Json{{"action", "click"}},
                       .target = Json{{"v", 1}}},
       false,
       false,
       {{"ok", false},
        {"error",
         "This step needs the person's OK before it runs on this computer: it may pay, buy, "
         "send, post, submit or delete."},
        {"needsApproval",
         {{"targetHash", std::string(64, 'a')},
          {"reason", "it may pay, buy, send, post, submit or delete"},
          {"target", {{"v", 1}}},
          {"facts", {{"action", "click"}}}}}}},
  };
  for (const auto& c : cases) {
    const CommandResult result =
        command_result("abcdefgh", c.tool, c.outcome, c.uncertain, c.input_stopped);
    Json expected = c.body;
    expected["id"] = "abcdefgh";
    // `result_body` with no claim generation adds none, so the expected body is exactly the case's
    // body plus its id.
    EXPECT_EQ(result_body(std::nullopt, result).value(), expected) << c.name;
  }
  // Characters, not bytes: 2,500 two-byte characters keep 2,000 characters.
  std::string accents;
  // Each piece is a two-byte UTF-8 sequence. Cutting 2,500 of them to 2,000 characters leaves
  // 4,000 bytes, which shows the cut counts characters and not bytes.
  for (int i = 0; i < 2'500; ++i) {
    accents += "\xc3\xa9";
  }
  const auto cut = command_result("abcdefgh", Tool::click, ToolFailed{accents}, false, false);
  EXPECT_EQ(std::get<ResultFailed>(cut.kind).error.size(), 4'000u);
  // When a claim generation is given, it appears in the body.
  EXPECT_EQ(result_body(7, cut)->at("claimGeneration"), 7);
}

TEST(CommandResult, SizeRuleDropsThePictureThenTheDetails) {
  const EnginePicture big{
      .base64 = std::string(5'000'000, 'A'), .mime_type = "image/png", .width = 10, .height = 20};
  ResultDone done{.text = "shot", .image = big, .structured = Json{{"k", 1}}};
  // The measured size is the length of the whole serialized body, including the base64 picture.
  const std::size_t measured = result_body_size("abcdefgh", done);
  EXPECT_EQ(measured, write_json(Json{{"id", "abcdefgh"},
                                      {"ok", true},
                                      {"result",
                                       {{"text", "shot"},
                                        {"structured", {{"k", 1}}},
                                        {"image",
                                         {{"base64", big.base64},
                                          {"mimeType", "image/png"},
                                          {"width", 10},
                                          {"height", 20}}}}}})
                          .size());
  // The picture is dropped first. The structured details survive, and the text gains the picture
  // notice.
  fit_result_body("abcdefgh", done);
  EXPECT_FALSE(done.image);
  EXPECT_EQ(done.structured, (Json{{"k", 1}}));
  EXPECT_EQ(done.text, "shot" + std::string(kPictureTooLarge));

  // A details object of 4.1 million characters is dropped, and the text becomes the details
  // notice.
  ResultDone details{.structured = Json{{"blob", std::string(4'100'000, 'x')}}};
  fit_result_body("abcdefgh", details);
  EXPECT_FALSE(details.structured);
  EXPECT_EQ(details.text, std::string(kDetailsTooLarge));

  ResultDone kept{.text = "x", .structured = Json(1)};
  // The third argument sets the limit to the body's own measured size. The body is kept, so a body
  // exactly at the limit passes.
  fit_result_body("abcdefgh", kept, result_body_size("abcdefgh", kept));
  EXPECT_TRUE(kept.structured) << "a body of exactly the limit is kept";
}

TEST(ExecutorOutcomes, CutFocusAndEngineSteps) {
  EngineOutcome big{.text = std::string(60'000, 'y')};
  // Engine output text is cut to 50,000 characters, and shorter text is left as it is.
  EXPECT_EQ(cap_output_text(big).text, std::string(50'000, 'y'));
  EXPECT_EQ(cap_output_text(EngineOutcome{.text = "short"}).text, "short");

  Json args{{"x", 1}, {"expected_focus", "agent's"}};
  // `take_expected_focus` returns the value and removes the key from the arguments. A second call
  // therefore finds nothing.
  EXPECT_EQ(take_expected_focus(args), Json("agent's"));
  EXPECT_EQ(args, (Json{{"x", 1}}));
  EXPECT_FALSE(take_expected_focus(args));

  // open_app maps to the engine's launch_app step. Other tools keep their name and pass their
  // arguments through.
  EXPECT_EQ(desktop_engine_step(OpenAppArgs{.name = "Files"}),
            (EngineStep{"launch_app", Json{{"name", "Files"}}}));
  EXPECT_EQ(desktop_engine_step(BrowserPageArgs{Json{{"op", "read"}}}),
            (EngineStep{"browser_page", Json{{"op", "read"}}}));
  EXPECT_EQ(desktop_engine_step(ScrollArgs{Json{{"dy", 3}}}),
            (EngineStep{"scroll", Json{{"dy", 3}}}));
  // Voice attestation has no engine step at all.
  EXPECT_FALSE(desktop_engine_step(VoiceAttestArgs{}));
  EXPECT_EQ(not_available_text("voice_attest_for_phone"),
            "voice_attest_for_phone isn't available on this computer.");
}

}  // namespace
}  // namespace nrv
