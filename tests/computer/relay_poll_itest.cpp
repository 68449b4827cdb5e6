// The relay loop against the fake web API server: back-off, the poll's 401, the answer's flags
// and waits, the held-poll rule, malformed answers and restarts. Every wait is watched and
// ended by the test, so production timings cost no time.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nrv/base/json.hpp"
#include "nrv/computer/relay_asio.hpp"
#include "nrv/computer/transport.hpp"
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

// {"nextPollMs":<wait>,"x":"aaa…"}, exactly `length` bytes long.
std::string poll_answer_of_length(std::size_t length, int wait_ms) {
  const std::string head = "{\"nextPollMs\":" + std::to_string(wait_ms) + ",\"x\":\"";
  return head + std::string(length - head.size() - 2, 'a') + "\"}";
}

TEST_F(RelayLoop, AnAnswerPastTheLimitFailsTheCycleAsAMalformedOneDoes) {
  // Each too large one is a failed cycle with its back-off; an understood answer starts the
  // series again. (That an answer of exactly the limit is accepted is the transport's test.)
  server_.script("poll", Answer::raw_json(200, poll_answer_of_length(kMaxAnswerBytes + 1, 500)));
  server_.script("poll",
                 Answer::raw_json(200, poll_answer_of_length(kMaxAnswerBytes + 1, 500)).chunked());
  server_.script("poll", Answer::bytes(200, 150'000'000).chunked());
  server_.script("poll", Answer::raw_json(200, R"({"nextPollMs":700})"));
  server_.script("poll", Answer::bytes(200, 150'000'000));
  server_.script("poll", Answer::json(200, Json::object()).hold());
  start();

  const std::vector<RelayWait> expected = {
      {Kind::BackOff, 4'000ms},    {Kind::BackOff, 8'000ms}, {Kind::BackOff, 16'000ms},
      {Kind::BetweenPolls, 700ms}, {Kind::BackOff, 4'000ms},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    expect_wait_and_wake(i + 1, expected[i]);
  }
  ASSERT_TRUE(server_.wait_for_requests("poll", 6));
  EXPECT_EQ(log_.count(std::string("computer-relay-error error=") + std::string(kAnswerTooLarge)),
            4u);
  EXPECT_TRUE(any_offline(host_->statuses()));
  server_.release_all();
}

// No answer of the server may end the process, nor go unanswered because a part of it nests
// past the limit: that part is unreadable and refused where it is read; the rest of the answer
// counts (its flags, its wait, its command's id) and the link stays connected.
struct DeepCase {
  std::string answer;
  // The result posted for its command, or null when there is none to post.
  Json result;
  // The refusal logged for a command that has no id to answer under.
  std::string logged;
};

TEST_F(RelayLoop, PartsNestedTooDeepAreRefusedWhereTheyAreReadAndTheRestOfTheAnswerCounts) {
  auto refused = [](const char* id, const char* error) {
    return Json{{"error", error}, {"id", id}, {"ok", false}};
  };
  const std::vector<DeepCase> cases = {
      {R"({"paused":true,"command":{"id":"deepargs1000","deadlineAt":9e12,"tool":"get_screen_size","args":{"a":)" +
           nested_arrays(1'000) + "}}}",
       refused("deepargs1000", "Malformed arguments.")},
      {R"({"command":{"id":"deepargs1000000","deadlineAt":9e12,"tool":"get_screen_size","args":)" +
           nested_arrays(1'000'000) + "}}",
       refused("deepargs1000000", "Malformed arguments.")},
      {R"([{"id":"deeparray1000","deadlineAt":9e12,"tool":"list_apps","args":{"x":)" +
           nested_arrays(1'000) + "}},false,false,null,false,100]",
       refused("deeparray1000", "Malformed arguments.")},
      // The tool comes before the arguments: a tool nested one level past the limit is none.
      {R"({"command":{"id":"deeptool511","deadlineAt":9e12,"args":{},"tool":)" +
           nested_arrays(kMaxJsonDepth - 1) + "}}",
       refused("deeptool511", "This version of the desktop app can't do [object Object].")},
      // Within the limit the tool is read as it is.
      {R"({"command":{"id":"deeptool510","deadlineAt":9e12,"args":{},"tool":)" +
           nested_arrays(kMaxJsonDepth - 2) + "}}",
       refused("deeptool510", "This version of the desktop app can't do 1.")},
      // Without a readable id there is nothing to answer under.
      {R"({"command":{"id":)" + nested_arrays(1'000, R"("deepid1000")") +
           R"(,"deadlineAt":9e12,"tool":"get_screen_size","args":{}}})",
       nullptr, "Malformed command id."},
      {R"({"nextPollMs":5,"command":)" + nested_arrays(60'000) + "}", nullptr,
       "Malformed command."},
      // A part that nothing reads changes nothing: the answer's flags and wait count.
      {R"({"nextPollMs":500,"controlHeld":true,"x":)" + nested_arrays(1'000) + "}", nullptr, ""},
  };
  for (const auto& c : cases) {
    server_.script("poll", Answer::raw_json(200, c.answer));
  }
  server_.script("poll", Answer::json(200, Json::object()).hold());
  start();

  // Every command is answered or refused at once; only the last answer, with none, waits.
  auto wait = waits_.wait_for(1);
  ASSERT_TRUE(wait);
  EXPECT_EQ(*wait, (RelayWait{Kind::BetweenPolls, 500ms}));
  EXPECT_TRUE(host_->statuses().back().control_held);
  wake_relay(state());
  ASSERT_TRUE(server_.wait_for_requests("poll", cases.size() + 1));

  std::vector<Json> results;
  for (const auto& c : cases) {
    if (!c.result.is_null()) {
      results.push_back(c.result);
    }
  }
  std::vector<Json> posted;
  for (const auto& request : server_.requests("result")) {
    posted.push_back(request.json());
  }
  EXPECT_EQ(posted, results);
  for (const auto& c : cases) {
    if (!c.logged.empty()) {
      EXPECT_EQ(log_.count("computer-command-refused error=" + c.logged), 1u) << c.logged;
    }
  }
  EXPECT_EQ(waits_.waits().size(), 1u);
  EXPECT_EQ(log_.count("computer-relay-error"), 0u);
  const auto statuses = host_->statuses();
  EXPECT_FALSE(any_offline(statuses));
  // The flags of the answer whose command was refused reached the status.
  EXPECT_TRUE(std::any_of(statuses.begin(), statuses.end(),
                          [](const ComputerStatus& s) { return s.paused; }));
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
