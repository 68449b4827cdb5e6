// Result posting against the fake web API server: retries after 5xx answers and failed
// exchanges, the one token refresh on 401, refusals, and the size rule on the wire.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_road_fixture.hpp"
#include "nrv/computer/result_posting.hpp"
#include "nrv/test/log_capture.hpp"

namespace nrv::test {
namespace {

// Adds a post helper and a LogCapture that lives for the whole test, so record counts in log_ add
// up across blocks inside one test.
class ResultPosting : public CommandRoadTest {
 protected:
  // Posts a small Done result and waits until it is posted or given up.
  void post(ControlState& state, std::optional<std::uint64_t> claim = std::nullopt) {
    CommandResult result{std::string(kCommandId), ResultDone{.text = "done"}};
    // The token is passed in directly, so the first post needs no fetch. claim is forwarded as
    // given.
    run(post_result(claim, std::move(result), "nrvd1_" + std::string(43, 'Z'), state));
  }

  LogCapture log_;
};

// The three delays allow at most four posts: the first plus three retries. Each post has 30
// seconds to get an answer.
TEST(ResultPostingTimings, RetriesWaitOneThreeAndSixSeconds) {
  const RelayTimings defaults;
  using std::chrono::milliseconds;
  EXPECT_EQ(
      defaults.result_retry_delays,
      (std::array<milliseconds, 3>{milliseconds(1'000), milliseconds(3'000), milliseconds(6'000)}));
  EXPECT_EQ(defaults.result_timeout, milliseconds(30'000));
}

// One row per answer sequence: how many posts, and the records left behind.
TEST_F(ResultPosting, AnswersDecideRetriesAndRecords) {
  struct Case {
    const char* name;
    // A 0 is scripted as a held 200, which the 50 ms result_timeout cuts off, so it counts as a
    // failed exchange.
    std::vector<unsigned> statuses;  // 0: no answer within the post's time limit
    std::size_t posts;
    std::size_t retry_status_records;
    std::size_t retry_error_records;
    std::size_t lost;
    const char* refused;  // the refused record, if any
  };
  // Tracing "four 503 are lost": posts at 0, 1, 3 and 6 seconds after the waits give four posts
  // and four retry-status records (the last 503 included), then one lost record. A 409 ends things
  // after one post.
  const std::vector<Case> cases = {
      {"accepted after three 503", {503, 503, 503, 200}, 4, 3, 0, 0, nullptr},
      {"four 503 are lost", {503, 503, 503, 503}, 4, 4, 0, 1, nullptr},
      {"409 is refused at once", {409}, 1, 0, 0, 0, "computer-result-refused status=409"},
      {"failed exchanges are retried", {0, 0, 0, 0}, 4, 0, 4, 1, nullptr},
      {"a failed exchange then success", {0, 200}, 2, 0, 1, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own server, so queued answers and request counts do not carry over.
    FakeApiServer server;
    for (unsigned status : c.statuses) {
      server.script("result",
                    status == 0 ? Answer::json(200, {}).hold() : Answer::json(status, {}));
    }
    RelayConfig relay_config = config();
    relay_config.base_url = *Url::parse(server.base_url());
    RelayTimings timing = road_timings();
    timing.result_timeout = std::chrono::milliseconds(50);
    auto state = make_control_state(io_executor(), relay_config, host_, engine_road_, {}, timing);
    // This local capture counts only this case's records, unlike the fixture's log_.
    LogCapture log;
    post(*state);
    EXPECT_EQ(server.requests("result").size(), c.posts);
    EXPECT_EQ(log.count("computer-result-retry status="), c.retry_status_records);
    EXPECT_EQ(log.count("computer-result-retry error="), c.retry_error_records);
    EXPECT_EQ(log.count("computer-result-lost"), c.lost);
    // Held answers are released before the server goes out of scope.
    server.release_all();
    if (c.refused != nullptr) {
      EXPECT_EQ(log.count(c.refused), 1u);
    }
  }
}

// The 401 is followed by one refetch of the token and a second post. That post keeps
// claimGeneration 7, and neither post leaves any computer-result- record.
TEST_F(ResultPosting, A401RefreshesTheTokenOnceWithoutCountingAnAttempt) {
  auto state = road_state();
  server_.script("result", Answer::json(401, {}));
  server_.script("result", Answer::json(200, {}));
  post(*state, 7);
  const auto posts = server_.requests("result");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1].header("authorization"), "Bearer " + std::string(FakeApiServer::kDeviceToken));
  EXPECT_EQ(posts[1].json()["claimGeneration"], 7);
  EXPECT_EQ(log_.count("computer-result-"), 0u);
}

TEST_F(ResultPosting, ASecond401OrNoFreshTokenIsRefused) {
  {
    auto state = road_state();
    server_.script("result", Answer::json(401, {}));
    server_.script("result", Answer::json(401, {}));
    post(*state);
    EXPECT_EQ(server_.requests("result").size(), 2u);
    EXPECT_EQ(log_.count("computer-result-refused status=401"), 1u);
  }
  {
    // Signed out: no token can be had, so the 401 stands without a second post.
    host_->set_session_token(std::nullopt);
    FakeApiServer server;
    server.script("result", Answer::json(401, {}));
    RelayConfig relay_config = config();
    relay_config.base_url = *Url::parse(server.base_url());
    auto state =
        make_control_state(io_executor(), relay_config, host_, engine_road_, {}, road_timings());
    post(*state);
    EXPECT_EQ(server.requests("result").size(), 1u);
    // log_ counts across both blocks: one refusal from the first block and one from this block
    // make 2.
    EXPECT_EQ(log_.count("computer-result-refused status=401"), 2u);
  }
}

TEST_F(ResultPosting, AShutdownCutsTheRetriesShort) {
  auto state = road_state();
  // The shutdown is cancelled before posting. The first 503 is then not retried, and the result is
  // recorded as lost.
  state->shutdown.cancel();
  server_.script("result", Answer::json(503, {}));
  post(*state);
  EXPECT_EQ(server_.requests("result").size(), 1u);
  EXPECT_EQ(log_.count("computer-result-lost"), 1u);
}

TEST_F(ResultPosting, AnOversizedPictureIsDroppedWithItsNotice) {
  auto state = road_state();
  // A 5,000,000-character base64 picture exceeds the size rule.
  CommandResult big{std::string(kCommandId),
                    ResultDone{.image = EnginePicture{.base64 = std::string(5'000'000, 'A'),
                                                      .mime_type = "image/png"}}};
  run(post_result(std::nullopt, std::move(big), "token", *state));
  const Json posted = result();
  // The picture is replaced by the kPictureTooLarge text, and the result is still sent as ok.
  EXPECT_EQ(posted, (Json{{"id", std::string(kCommandId)},
                          {"ok", true},
                          {"result", {{"text", std::string(kPictureTooLarge)}}}}));
}

}  // namespace
}  // namespace nrv::test
