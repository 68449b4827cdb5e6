// Quitting: wherever the relay stands (a held poll, a back-off, the signed-out wait, the wait
// between polls), the application's quit sequence ends its task well within the 3-second wait;
// a task stuck elsewhere is aborted.

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "nrv/computer/relay_asio.hpp"
#include "relay_harness.hpp"

namespace nrv::test {
namespace {

struct QuitCase {
  const char* name;
  bool signed_in;
  std::optional<Answer> poll;            // the first poll's answer
  std::optional<RelayWait::Kind> waits;  // the relay waits like this when quit comes
};

void PrintTo(const QuitCase& c, std::ostream* out) { *out << c.name; }

class RelayQuit : public RelayHarness, public ::testing::WithParamInterface<QuitCase> {};

TEST_P(RelayQuit, TheQuitSequenceEndsTheTaskWithinItsWait) {
  const QuitCase& c = GetParam();
  if (c.signed_in) {
    host_->set_session_token(kSessionToken);
  }
  if (c.poll) {
    server_.script("poll", *c.poll);
  }
  start();
  if (c.waits) {
    auto wait = waits_.wait_for(1);
    ASSERT_TRUE(wait);
    EXPECT_EQ(wait->kind, *c.waits);
  } else {
    ASSERT_TRUE(server_.wait_for_requests("poll", 1));
  }
  const std::size_t polls = server_.requests("poll").size();

  // Cancel shutdown, stop the running command, restart polling; wait up to 3 seconds.
  state().shutdown.cancel();
  stop_running_command(state());
  restart_polling(state());
  auto task = start_slot().take();
  ASSERT_TRUE(task);
  EXPECT_TRUE(run(wait_relay_task(*task, 3'000ms)));
  EXPECT_TRUE(task->is_finished());
  EXPECT_FALSE(start_slot().take()) << "the slot is empty once taken";

  if (!c.waits) {
    EXPECT_TRUE(server_.wait_for_abandoned("poll", 1));
  }
  EXPECT_EQ(server_.requests("poll").size(), polls) << "no poll after the quit";
}

INSTANTIATE_TEST_SUITE_P(
    WhereverTheRelayStands, RelayQuit,
    ::testing::Values(
        QuitCase{"held_poll", true, Answer::json(200, Json::object()).hold(), std::nullopt},
        QuitCase{"back_off", true, Answer::json(503, Json::object()), RelayWait::Kind::BackOff},
        QuitCase{"signed_out", false, std::nullopt, RelayWait::Kind::SignedOut},
        QuitCase{"between_polls", true, Answer::json(200, Json{{"nextPollMs", 30'000}}),
                 RelayWait::Kind::BetweenPolls}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

using RelayAbort = RelayHarness;

TEST_F(RelayAbort, ATaskThatDoesNotEndIsAbortedWhereItStands) {
  // The page never answers the session-token question, which quitting does not cut short.
  host_->hold_session_token();
  start();
  ASSERT_TRUE(wait_until([this] { return host_->session_asks > 0; }));

  state().shutdown.cancel();
  restart_polling(state());
  auto task = start_slot().take();
  ASSERT_TRUE(task);
  EXPECT_FALSE(task->wait_for(50ms));

  task->abort();
  EXPECT_TRUE(task->wait_for(kHangGuard));
  // The page's late answer goes nowhere.
  host_->release_held_sessions();
  EXPECT_TRUE(server_.all_requests().empty());
}

}  // namespace
}  // namespace nrv::test
