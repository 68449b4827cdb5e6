// The relay loop against the fake web API server: back-off, the poll's 401, the answer's flags
// and waits, the held-poll rule, malformed answers and restarts. Every wait is watched and
// ended by the test, so production timings cost no time.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nrv/base/json.hpp"
#include "nrv/computer/relay_asio.hpp"
#include "nrv/test/deep_json.hpp"
#include "nrv/test/log_capture.hpp"
#include "relay_harness.hpp"

namespace nrv::test {
namespace {

using Kind = RelayWait::Kind;

bool any_offline(const std::vector<ComputerStatus>& statuses) {
  for (const auto& status : statuses) {
    if (status.link == LinkState::Offline) {
      return true;
    }
  }
  return false;
}

class RelayLoop : public RelayHarness {
 protected:
  void SetUp() override { host_->set_session_token(kSessionToken); }

  // Expects the n-th wait to be `expected`, then ends it.
  void expect_wait_and_wake(std::size_t n, RelayWait expected) {
    auto wait = waits_.wait_for(n);
    ASSERT_TRUE(wait) << "no wait " << n;
    EXPECT_EQ(wait->kind, expected.kind) << "wait " << n;
    EXPECT_EQ(wait->duration, expected.duration) << "wait " << n;
    wake_relay(state());
  }

  LogCapture log_;
};

TEST_F(RelayLoop, FailuresBackOffFourToSixtySecondsAndAnUnderstoodAnswerStartsAgain) {
  for (int i = 0; i < 6; ++i) {
    server_.script("poll", Answer::json(503, Json::object()));
  }
  server_.script("poll", Answer::json(200, Json::object()));
  server_.script("poll", Answer::json(503, Json::object()));
  server_.script("poll", Answer::json(200, Json::object()).hold());
  start();

  const std::vector<RelayWait> expected = {
      {Kind::BackOff, 4'000ms},      {Kind::BackOff, 8'000ms},  {Kind::BackOff, 16'000ms},
      {Kind::BackOff, 32'000ms},     {Kind::BackOff, 60'000ms}, {Kind::BackOff, 60'000ms},
      {Kind::BetweenPolls, 2'000ms}, {Kind::BackOff, 4'000ms},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    expect_wait_and_wake(i + 1, expected[i]);
  }
  ASSERT_TRUE(server_.wait_for_requests("poll", 9));

  EXPECT_EQ(log_.count("[nrv_computer::relay][WARN] computer-relay-error error=poll 503"), 7u);
  EXPECT_TRUE(any_offline(host_->statuses()));
  // Every cycle after a failed one asks for a fresh token; the cycle after the good answer
  // uses the cached one.
  EXPECT_EQ(server_.requests("token").size(), 8u);
  server_.release_all();
}

TEST_F(RelayLoop, APoll401DropsTheTokenAndPollsAgainAtOnceWithAFreshOne) {
  server_.script("poll", Answer::json(401, Json::object()));
  server_.script("poll", Answer::json(200, Json::object()).hold());
  start();

  ASSERT_TRUE(server_.wait_for_requests("poll", 2));
  EXPECT_EQ(server_.requests("token").size(), 2u);
  EXPECT_TRUE(waits_.waits().empty());
  EXPECT_FALSE(any_offline(host_->statuses()));
  EXPECT_EQ(log_.count("computer-relay-error"), 0u);
  server_.release_all();
}

struct AnswerCase {
  const char* answer;  // the raw answer
  RelayWait wait;
  bool paused = false;
  bool control_held = false;
  bool phone_call = false;
};

TEST_F(RelayLoop, TheAnswersFlagsReachTheStatusAndItsNextPollMsDecidesTheWait) {
  const std::vector<AnswerCase> cases = {
      {R"({"nextPollMs":500})", {Kind::BetweenPolls, 500ms}},
      {R"({"nextPollMs":45000})", {Kind::BetweenPolls, 30'000ms}},
      {R"({"nextPollMs":0})", {Kind::BetweenPolls, 2'000ms}},
      {R"({"nextPollMs":-5})", {Kind::BetweenPolls, 2'000ms}},
      {R"({"nextPollMs":"500"})", {Kind::BetweenPolls, 2'000ms}},
      {R"({"nextPollMs":null})", {Kind::BetweenPolls, 2'000ms}},
      {R"({"nextPollMs":1500.7})", {Kind::BetweenPolls, 1'500ms}},
      {R"({"paused":true})", {Kind::BetweenPolls, 12'000ms}, true},
      {R"({"paused":"true"})", {Kind::BetweenPolls, 2'000ms}},
      {R"({"controlHeld":true,"phoneCall":true})",
       {Kind::BetweenPolls, 12'000ms},
       false,
       true,
       true},
      {R"({"paused":1,"controlHeld":null,"phoneCall":"true"})", {Kind::BetweenPolls, 2'000ms}},
      {R"({"paused":true,"nextPollMs":700})", {Kind::BetweenPolls, 700ms}, true},
      {R"({})", {Kind::BetweenPolls, 2'000ms}},
      {R"([null,true,false,123,true,250])", {Kind::BetweenPolls, 250ms}, true, false, true},
  };
  for (const auto& c : cases) {
    server_.script("poll", Answer::raw_json(200, c.answer));
  }
  server_.script("poll", Answer::json(200, Json::object()).hold());
  start();

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].answer);
    auto wait = waits_.wait_for(i + 1);
    ASSERT_TRUE(wait);
    EXPECT_EQ(*wait, cases[i].wait);
    const ComputerStatus status = host_->statuses().back();
    EXPECT_EQ(status.link, LinkState::Connected);
    EXPECT_EQ(status.paused, cases[i].paused);
    EXPECT_EQ(status.control_held, cases[i].control_held);
    EXPECT_EQ(status.phone_call, cases[i].phone_call);
    wake_relay(state());
  }
  ASSERT_TRUE(server_.wait_for_requests("poll", cases.size() + 1));
  EXPECT_EQ(log_.count("computer-relay-error"), 0u);
  server_.release_all();
}

TEST_F(RelayLoop, WithControlOffTheWaitWithoutNextPollMsIsTwelveSeconds) {
  server_.script("poll", Answer::json(200, Json::object()));
  server_.script("poll", Answer::json(200, Json::object()).hold());
  start(config(/*enabled=*/false));
  expect_wait_and_wake(1, {Kind::BetweenPolls, 12'000ms});
  ASSERT_TRUE(server_.wait_for_requests("poll", 2));
  server_.release_all();
}

TEST_F(RelayLoop, APollTheServerHeldThreeSecondsIsFollowedAtOnce) {
  for (int i = 0; i < 3; ++i) {
    server_.script("poll", Answer::json(200, Json::object()).hold());
  }
  start();

  // 2.999 s: an ordinary answer, then the usual wait.
  ASSERT_TRUE(server_.wait_for_requests("poll", 1));
  advance_steady(2'999ms);
  server_.release("poll");
  expect_wait_and_wake(1, {Kind::BetweenPolls, 2'000ms});

  // 3 s: the server held it open; the next poll goes out without a wait.
  ASSERT_TRUE(server_.wait_for_requests("poll", 2));
  advance_steady(3'000ms);
  server_.release("poll");
  ASSERT_TRUE(server_.wait_for_requests("poll", 3));
  EXPECT_EQ(waits_.waits().size(), 1u);
  server_.release_all();
}

TEST_F(RelayLoop, MalformedAnswersFailTheCycleButKeysRepeatedInsideTheCommandDoNot) {
  const std::vector<const char*> malformed = {
      "<html>not json</html>",
      R"({"paused":true,"paused":false})",
      R"({"nextPollMs":100,"command":null,"nextPollMs":200})",
      "42",
      "null",
      "[null,false,false,null,false,100,7]",
  };
  for (const char* text : malformed) {
    server_.script("poll", Answer::raw_json(200, text));
  }
  // The command's own keys and unknown values are not the record's.
  server_.script("poll", Answer::raw_json(200, R"({"command":{"id":"a","id":"b"}})"));
  server_.script("poll", Answer::raw_json(200, R"({"nextPollMs":100,"x":{"k":1,"k":2}})"));
  server_.script("poll", Answer::json(200, Json::object()).hold());
  start();

  const std::vector<RelayWait> expected = {
      {Kind::BackOff, 4'000ms},
      {Kind::BackOff, 8'000ms},
      {Kind::BackOff, 16'000ms},
      {Kind::BackOff, 32'000ms},
      {Kind::BackOff, 60'000ms},
      {Kind::BackOff, 60'000ms},
      // the command answer is followed by the next poll at once
      {Kind::BetweenPolls, 100ms},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    expect_wait_and_wake(i + 1, expected[i]);
  }
  ASSERT_TRUE(server_.wait_for_requests("poll", malformed.size() + 3));
  EXPECT_EQ(log_.count("computer-relay-error error=poll: malformed"), malformed.size());
  // The command itself is read by the vetting: the last "id" wins and is refused as too short.
  EXPECT_EQ(log_.count("computer-command-refused error=Malformed command id."), 1u);
  EXPECT_EQ(host_->statuses().back().link, LinkState::Connected);
  server_.release_all();
}

// No answer of the server may end the process: one nested past the limit is malformed like any
// other (its cycle fails and polling goes on), and a command nested up to the limit is refused.
TEST_F(RelayLoop, AnswersNestedTooDeepFailTheirCycleAndACommandWithinTheLimitIsRefused) {
  // The record and its command are two levels: the tool's arrays take the rest.
  const std::string within =
      R"({"command":{"id":"deeptool510","deadlineAt":9e12,"args":{},"tool":)" +
      nested_arrays(kMaxJsonDepth - 2) + "}}";
  const std::vector<std::string> too_deep = {
      R"({"command":{"id":"deeptool511","deadlineAt":9e12,"args":{},"tool":)" +
          nested_arrays(kMaxJsonDepth - 1) + "}}",
      R"({"command":{"id":"deeptool60000","deadlineAt":9e12,"args":{},"tool":)" +
          nested_arrays(60'000) + "}}",
      R"({"command":{"id":"deepargs1000000","deadlineAt":9e12,"tool":"get_screen_size","args":{"a":)" +
          nested_arrays(1'000'000) + "}}}",
  };
  for (const auto& text : too_deep) {
    server_.script("poll", Answer::raw_json(200, text));
  }
  server_.script("poll", Answer::raw_json(200, within));
  server_.script("poll", Answer::json(200, Json::object()).hold());
  start();

  const std::vector<RelayWait> expected = {
      {Kind::BackOff, 4'000ms},
      {Kind::BackOff, 8'000ms},
      {Kind::BackOff, 16'000ms},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    expect_wait_and_wake(i + 1, expected[i]);
  }
  ASSERT_TRUE(server_.wait_for_requests("poll", too_deep.size() + 2));
  EXPECT_EQ(log_.count("computer-relay-error error=poll: malformed"), too_deep.size());
  ASSERT_TRUE(server_.wait_for_requests("result", 1));
  EXPECT_EQ(server_.requests("result")[0].json(),
            (Json{{"error", "This version of the desktop app can't do 1."},
                  {"id", "deeptool510"},
                  {"ok", false}}));
  EXPECT_EQ(host_->statuses().back().link, LinkState::Connected);
  server_.release_all();
}

TEST_F(RelayLoop, RestartPollingAbandonsAHeldPollQuietlyAndPollsAgainAtOnce) {
  server_.script("poll", Answer::json(200, Json::object()).hold());
  server_.script("poll", Answer::json(200, Json::object()).hold());
  start();
  ASSERT_TRUE(server_.wait_for_requests("poll", 1));
  ASSERT_TRUE(host_->wait_for_status(
      [](const ComputerStatus& s) { return s.link == LinkState::Connected; }));
  const std::size_t statuses_before = host_->status_count();

  restart_polling(state());

  ASSERT_TRUE(server_.wait_for_abandoned("poll", 1));
  ASSERT_TRUE(server_.wait_for_requests("poll", 2));
  EXPECT_TRUE(waits_.waits().empty());
  EXPECT_EQ(log_.count("computer-relay-error"), 0u);
  EXPECT_FALSE(any_offline(host_->statuses()));
  EXPECT_EQ(server_.requests("token").size(), 1u);  // the cached token is kept
  const auto statuses = host_->statuses();
  for (std::size_t i = statuses_before; i < statuses.size(); ++i) {
    EXPECT_EQ(statuses[i].link, LinkState::Connected);
  }
  server_.release_all();
}

}  // namespace
}  // namespace nrv::test
