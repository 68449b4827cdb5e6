// The road of one command against the fake web API server: a poll answer in, the vetting and the
// run, the posted result out, with the step check, the time budget, the person's stop and the
// status's last action.

#include <signal.h>
#include <sys/types.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "command_road_fixture.hpp"
#include "nrv/computer/command_run.hpp"
#include "nrv/computer/floor.hpp"
#include "nrv/computer/result_posting.hpp"
#include "nrv/computer/step_outcome.hpp"
#include "nrv/test/log_capture.hpp"
#include "nrv/test/temp_dir.hpp"

namespace nrv::test {
namespace {

// Captures log records so that each test can count the exact lines the relay wrote.
class CommandRoad : public CommandRoadTest {
 protected:
  LogCapture log_;
};

// The first poll hands over one run_command. Later polls fall back to the held empty answer set by
// `start_road`, so exactly one command runs.
TEST_F(CommandRoad, RunCommandEchoIsPostedDoneAndRecordedAsTheLastAction) {
  server_.script("poll",
                 Answer::json(200, poll_with(command("run_command", {{"command", "echo hello"}}))));
  start_road();

  const Json posted = result();
  EXPECT_EQ(posted["id"], kCommandId);
  EXPECT_EQ(posted["ok"], true);
  EXPECT_NE(posted["result"]["text"].get<std::string>().find("hello"), std::string::npos);
  EXPECT_TRUE(posted["result"].contains("structured"));
  // The command carried no claimGeneration, so the posted result must not carry one either.
  EXPECT_FALSE(posted.contains("claimGeneration"));
  // Results are posted with the device token as the bearer, not with the session token that the
  // fixture gives the host.
  EXPECT_EQ(server_.requests("result")[0].header("authorization"),
            "Bearer " + std::string(FakeApiServer::kDeviceToken));

  // Waits for the first published status that records a last action. Its `at` is the fake clock's
  // time, not the real time.
  auto status =
      host_->wait_for_status([](const ComputerStatus& s) { return s.last_action.has_value(); });
  ASSERT_TRUE(status);
  EXPECT_EQ(status->last_action->tool, "run_command");
  EXPECT_TRUE(status->last_action->ok);
  EXPECT_EQ(status->last_action->at, "2027-01-15T08:00:00.000Z");
  EXPECT_EQ(log_.count("computer-run-command ok=true"), 1u);
}

// Three polls are scripted in order. The first is a credential read that the floor blocks, with
// claimGeneration 7. The second has a deadline equal to now, so no time is left. The third has an
// id too short to be well formed.
TEST_F(CommandRoad, RefusalsAndExpiryAreAnsweredAsTheVettingDecides) {
  TempDir dir;
  const std::string witness = (dir / "ran").string();
  Json floor_refused = command("run_command", {{"command", "cat ~/.ssh/id_rsa > " + witness}});
  floor_refused["claimGeneration"] = 7;
  Json expired = command("get_screen_size");
  expired["id"] = "expired-0001";
  expired["deadlineAt"] = kUnixNow;
  Json bad_id = command("get_screen_size");
  bad_id["id"] = "abc";

  server_.script("poll", Answer::json(200, poll_with(floor_refused)));
  server_.script("poll", Answer::json(200, poll_with(expired)));
  server_.script("poll", Answer::json(200, poll_with(bad_id)));
  start_road();

  // The floor's refusal echoes back the command's claimGeneration of 7.
  const Json floor = result(1);
  EXPECT_EQ(floor, (Json{{"claimGeneration", 7},
                         {"error", std::string(kCredentialsRefusal)},
                         {"id", std::string(kCommandId)},
                         {"ok", false}}));
  // The second posted result belongs to the third command, because the expired one never posts.
  const Json refused = result(2);
  EXPECT_EQ(refused, (Json{{"error", "Malformed command id."}, {"id", "abc"}, {"ok", false}}));
  // A fourth poll means all three scripted commands were handled, so the result count below can no
  // longer grow from them.
  ASSERT_TRUE(server_.wait_for_requests("poll", 4));
  EXPECT_EQ(server_.requests("result").size(), 2u) << "the expired command gets no answer";
  EXPECT_FALSE(std::filesystem::exists(witness)) << "nothing of a refused command runs";
  // Neither refusal nor expiry reaches the engine.
  EXPECT_EQ(engine_road_->calls().size(), 0u);
  EXPECT_EQ(log_.count("computer-command-expired tool=get_screen_size"), 1u);
  // Only the blocked command became a last action; the refusal and the expiry leave none.
  std::vector<LastAction> actions;
  // Consecutive statuses can repeat the same last action. This loop keeps only the changes, so one
  // entry means one recorded action.
  for (const auto& status : host_->statuses()) {
    if (status.last_action && (actions.empty() || actions.back() != *status.last_action)) {
      actions.push_back(*status.last_action);
    }
  }
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].tool, "run_command");
  EXPECT_FALSE(actions[0].ok);
}

// The floor stands before the terminal: the home folder written in braces and quotes after long
// options is refused, and nothing runs. (Were it run, it would name a folder of the test's that
// does not exist, and rm would print its version and stop at --version before any operand.)
TEST_F(CommandRoad, TheFloorRefusesTheHomeFolderHoweverItIsWritten) {
  TempDir dir;
  const std::string witness = (dir / "ran").string();
  // The home folder is named through `${HOME}` in quotes after long options, which the floor must
  // still see through.
  const std::string line = "HOME='" + (dir / "no-home").string() +
                           "'; rm --recursive --force --version \"${HOME}\"/ > " + witness;
  server_.script("poll", Answer::json(200, poll_with(command("run_command", {{"command", line}}))));
  start_road();

  // The body has no claimGeneration because the command carried none.
  EXPECT_EQ(result(), (Json{{"error",
                             "This command can't run on an employee's computer: it would delete "
                             "the whole disk or home folder."},
                            {"id", std::string(kCommandId)},
                            {"ok", false}}));
  EXPECT_FALSE(std::filesystem::exists(witness)) << "nothing of a refused command runs";
}

// The engine holds the phone command until it is cancelled. Phone calls are allowed at the start,
// so the command gets as far as the engine.
TEST_F(CommandRoad, APhoneCommandWhosePermissionIsWithdrawnSaysSo) {
  engine_road_->wait_for_cancel("get_desktop_state");
  Json from_phone = command("get_desktop_state");
  from_phone["callOrigin"] = "phone";
  server_.script("poll", Answer::json(200, poll_with(from_phone)));
  auto& relay = start_road({.allow_phone_calls = true});

  // Withdrawing the permission only matters once the step is running, so the test waits for the
  // engine call first.
  ASSERT_TRUE(wait_until([&] { return engine_road_->calls_of("get_desktop_state") == 1; }));
  // The permission is withdrawn before the stop. The posted error then names the withdrawn
  // permission instead of the person's stop.
  publish_status(relay, [](ComputerStatus& status) { status.allow_phone_calls = false; });
  stop_running_command(relay);

  EXPECT_EQ(result(), (Json{{"id", std::string(kCommandId)},
                            {"ok", false},
                            {"error", "Calls from the phone are turned off on this computer."}}));
}

TEST_F(CommandRoad, AnApprovalRoundTripRunsTheSameCommandOnceApproved) {
  // Nothing is known about the window in front: a click needs the person's OK first.
  engine_road_->set_handler([](const std::string& tool, const Json&) -> EngineResult {
    if (tool == "click") {
      return EngineOutcome{.text = "clicked"};
    }
    return std::unexpected(std::string("no answer"));
  });
  const Json click = command("click", {{"x", 10}, {"y", 20}});
  server_.script("poll", Answer::json(200, poll_with(click)));
  start_road();

  // The first answer is a request for approval. It carries a 64-character target hash and a target
  // object, and its error is the lead, a colon, the reason and a full stop.
  const Json asked = result(1);
  EXPECT_EQ(asked["ok"], false);
  ASSERT_TRUE(asked.contains("needsApproval")) << asked;
  const std::string hash = asked["needsApproval"]["targetHash"].get<std::string>();
  EXPECT_EQ(hash.size(), 64u);
  EXPECT_TRUE(asked["needsApproval"]["target"].is_object());
  EXPECT_EQ(asked["error"], std::string(kNeedsApprovalLead) + ": " +
                                asked["needsApproval"]["reason"].get<std::string>() + ".");
  EXPECT_EQ(engine_road_->calls_of("click"), 0u);

  // The resent command is identical except for `approvedTarget`, which holds the hash from the
  // request.
  Json approved = click;
  approved["approvedTarget"] = hash;
  server_.script("poll", Answer::json(200, poll_with(approved)));
  // Releasing the held poll lets the relay move on, so a later poll takes the newly scripted
  // approved command.
  server_.release("poll");

  const Json ran = result(2);
  // The click's result carries only its text and has no structured member.
  EXPECT_EQ(
      ran,
      (Json{{"id", std::string(kCommandId)}, {"ok", true}, {"result", {{"text", "clicked"}}}}));
  EXPECT_EQ(engine_road_->calls_of("click"), 1u);
}

TEST_F(CommandRoad, VoiceAttestationVouchesAtTheVoiceAttestEndpoint) {
  // Each row pairs the status of one voice-attest answer with the result and the log record it
  // should produce.
  struct Case {
    unsigned status;
    Json expected_result;
    const char* record;
  };
  const Case cases[] = {
      {200,
       {{"id", std::string(kCommandId)},
        {"ok", true},
        {"result", {{"text", "Vouched for the call from the phone."}}}},
       "computer-phone-call-vouched"},
      {500,
       {{"id", std::string(kCommandId)},
        {"ok", false},
        {"error", "This computer couldn't confirm the call from the phone."}},
       "computer-phone-call-not-vouched status=500"},
  };
  // The two voice-attest answers are used in order: 200 for the first command and 500 for the
  // second.
  server_.script("voice-attest", Answer::json(cases[0].status, Json::object()));
  server_.script("voice-attest", Answer::json(cases[1].status, Json::object()));
  for (int i = 0; i < 2; ++i) {
    server_.script("poll", Answer::json(200, poll_with(command("voice_attest_for_phone",
                                                               {{"request_id", "request-0123"}}))));
  }
  // The consent epoch 42 must reappear in each attestation body.
  start_road({.phone_consent_epoch = 42, .allow_phone_calls = true});

  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(result(i + 1), cases[i].expected_result) << i;
    EXPECT_EQ(log_.count(cases[i].record), 1u) << cases[i].record;
  }
  const auto attest = server_.requests("voice-attest");
  ASSERT_EQ(attest.size(), 2u);
  // The attestation sends only the request id and the consent epoch. The command's own id is not
  // sent.
  EXPECT_EQ(attest[0].json(),
            (Json{{"phoneAttestationRequestId", "request-0123"}, {"phoneConsentEpoch", 42}}));
  // Neither the vouched nor the refused attestation may leave a last action in any status.
  for (const auto& status : host_->statuses()) {
    EXPECT_FALSE(status.last_action) << "the attestation records no last action";
  }
}

TEST_F(CommandRoad, AStepWithLessThanTwoSecondsLeftTakesTooLong) {
  engine_road_->wait_for_cancel("get_desktop_state");
  Json late = command("get_desktop_state");
  // A deadline 1,500 ms away is under two seconds, which per the budget rules leaves a budget of
  // zero. The engine only waits for cancellation, so only the budget can end the step.
  late["deadlineAt"] = kUnixNow + 1'500;
  server_.script("poll", Answer::json(200, poll_with(late)));
  start_road();

  EXPECT_EQ(
      result(),
      (Json{{"id", std::string(kCommandId)}, {"ok", false}, {"error", std::string(kTookTooLong)}}));
}

// The check and the stop, one row per way a running scroll (acting) or window read (reading)
// ends. The engine's step waits for its cancel token unless the row says otherwise.
TEST_F(CommandRoad, TheCheckAndTheStopDecideTheTextsAndMarks) {
  // Each row describes one way a running step ends. The watch's check answers are scripted per row
  // and are used in order.
  struct Case {
    const char* name;
    const char* tool;
    std::vector<Answer> checks;  // in order; afterwards {"stop": false}
    bool person_stops;           // stop_running_command once the engine was called
    Json expected;               // members besides id
    std::size_t final_checks;    // checks posted with inputStopped true
  };
  // Only a 200 answer with a boolean `stop` is decisive. A 503 answer counts as unconfirmed.
  auto stop_true = [] { return Answer::json(200, Json{{"stop", true}}); };
  auto go_on = [] { return Answer::json(200, Json{{"stop", false}}); };
  auto unavailable = [] { return Answer::json(503, Json::object()); };
  std::vector<Case> cases;
  // The first check lets the scroll start, and the second stops it. The scroll may already have
  // moved, so the result is uncertain, and one last check reports that input stopped.
  cases.push_back({"server stops a scroll that started",
                   "scroll",
                   {go_on(), stop_true()},
                   false,
                   {{"ok", false},
                    {"error", std::string(kStoppedByPerson)},
                    {"uncertain", true},
                    {"inputStopped", true}},
                   1});
  // When the very first check is unconfirmed nothing has acted yet, so the result has no uncertain
  // mark.
  cases.push_back(
      {"unconfirmed before acting",
       "scroll",
       {unavailable()},
       false,
       {{"ok", false}, {"error", std::string(kUnconfirmedBefore)}, {"inputStopped", true}},
       1});
  cases.push_back({"unconfirmed partway",
                   "scroll",
                   {go_on(), unavailable()},
                   false,
                   {{"ok", false},
                    {"error", std::string(kUnconfirmedPartway)},
                    {"uncertain", true},
                    {"inputStopped", true}},
                   1});
  // No checks are scripted. The stop comes from `stop_running_command`, and no final check with
  // inputStopped is posted.
  cases.push_back({"the person stops a scroll",
                   "scroll",
                   {},
                   true,
                   {{"ok", false}, {"error", std::string(kStoppedByPerson)}, {"uncertain", true}},
                   0});
  // A reading step keeps going through unconfirmed checks. Its engine answers only after two
  // checks, which proves that the checks happened while the step was running.
  cases.push_back({"a reading step ignores unconfirmed checks",
                   "get_desktop_state",
                   {unavailable(), unavailable()},
                   false,
                   {{"ok", true}, {"result", {{"text", "read after two checks"}}}},
                   0});

  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // Each row gets its own server and engine, so the request and call counts start from zero.
    // `host_` is shared across rows.
    FakeApiServer server;
    auto engine = std::make_shared<RoadEngine>();
    if (std::string(c.tool) == "scroll") {
      engine->wait_for_cancel("scroll");
    } else {
      // Answers once the watch has asked twice.
      engine->answer_when([&server] { return server.requests("check").size() >= 2; });
      engine->set_handler([](const std::string&, const Json&) -> EngineResult {
        return EngineOutcome{.text = "read after two checks"};
      });
    }
    for (auto& answer : c.checks) {
      server.script("check", std::move(answer));
    }
    server.script("poll", Answer::json(200, poll_with(command(c.tool))));
    server.set_fallback("poll", Answer::json(200, Json::object()).hold());
    RelayConfig relay_config = config();
    // Points this relay at the row's own server instead of the fixture's `server_`.
    relay_config.base_url = *Url::parse(server.base_url());
    auto relay = start_relay(io_executor(), relay_config, host_, engine, {}, road_timings());
    if (c.person_stops) {
      ASSERT_TRUE(wait_until([&] { return engine->calls_of("scroll") == 1; }));
      stop_running_command(*relay.state);
    }

    ASSERT_TRUE(server.wait_for_requests("result", 1));
    Json expected = c.expected;
    expected["id"] = std::string(kCommandId);
    EXPECT_EQ(server.requests("result")[0].json(), expected);
    // Only the closing check carries inputStopped, so counting it counts the final checks.
    std::size_t final_checks = 0;
    for (const auto& check : server.requests("check")) {
      final_checks += check.json().contains("inputStopped") ? 1 : 0;
    }
    EXPECT_EQ(final_checks, c.final_checks);
    if (c.final_checks > 0) {
      EXPECT_EQ(server.requests("check").back().json()["inputStopped"], true);
    }

    // The relay is ended the same way as in `end_relay`: cancel, restart the poll, release the
    // held requests, and wait for the task. It must finish here because `server` and `engine` go
    // out of scope at the end of the iteration.
    relay.state->shutdown.cancel();
    restart_polling(*relay.state);
    server.release_all();
    auto task = relay.task->take();
    ASSERT_TRUE(task && task->wait_for(std::chrono::milliseconds(5'000)));
  }
}

// A process counts as gone if signal 0 can't reach it, or if it is a zombie that has ended but not
// been reaped. In /proc/<pid>/stat the state letter sits two characters after the last ')'.
// `rfind` is used because the command name may itself contain ')'.
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) {
    return true;
  }
  const std::string text = test::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST_F(CommandRoad, AStoppedRunCommandEndsItsWholeProcessGroup) {
  TempDir dir;
  const auto pid_file = dir / "pid";
  // The shell starts sleep in the background, writes its pid to a file, and then waits. This
  // leaves a grandchild that only a process-group stop would end.
  const std::string line = "sleep 600 & echo $! > " + pid_file.string() + "; wait";
  server_.script("poll", Answer::json(200, poll_with(command("run_command", {{"command", line}}))));
  auto& relay = start_road();

  // The pid file may exist before it is written, so the test also waits for its content.
  ASSERT_TRUE(wait_until(
      [&] { return std::filesystem::exists(pid_file) && !read_file(pid_file).empty(); }));
  const pid_t sleeper = std::stoi(read_file(pid_file));
  stop_running_command(relay);

  EXPECT_EQ(result(), (Json{{"id", std::string(kCommandId)},
                            {"ok", false},
                            {"error", std::string(kStoppedByPerson)}}));
  // The sleeper is not the shell itself. Its end shows that the stop reaches the whole process
  // group.
  EXPECT_TRUE(wait_until([&] { return process_gone(sleeper); }));
}

TEST_F(CommandRoad, AnUnavailableEngineFailsWithoutRegisteringAStep) {
  // This uses the harness's scripted engine, whose start fails, instead of `engine_road_`.
  auto scripted = engine_;
  scripted->script_start(std::unexpected(std::string("no helper")));
  server_.script("poll", Answer::json(200, poll_with(command("get_screen_size"))));
  server_.set_fallback("poll", Answer::json(200, Json::object()).hold());
  relay_ = start_relay(io_executor(), config(), host_, scripted, {}, road_timings());

  EXPECT_EQ(result(), (Json{{"id", std::string(kCommandId)},
                            {"ok", false},
                            {"error", std::string(kEngineNotRunningHere)}}));
  // The run counter stays at zero, so a failed engine start never registers a step.
  EXPECT_EQ(relay_.state->run_counter.load(), 0u);
}

}  // namespace
}  // namespace nrv::test
