/*
 * Tests the cancellation token and its asio waiter. Copies of a token share one cancelled state,
 * and a second cancel is harmless. A child fires when its parent or any ancestor is cancelled, but
 * never the other way round or between siblings. `wait_cancelled` is raced against a timer with
 * the awaitable `||` operator. The index of the returned variant tells which side finished first:
 * 0 means the cancellation won and 1 means the timer won.
 */
#include "nrv/computer/cancellation.hpp"

#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "async_run.hpp"
#include "nrv/computer/cancellation_asio.hpp"

namespace nrv {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

TEST(CancellationToken, CopiesShareOneState) {
  CancellationToken token;
  const CancellationToken copy = token;
  EXPECT_FALSE(copy.is_cancelled());
  token.cancel();
  EXPECT_TRUE(copy.is_cancelled());
  token.cancel();  // a second cancel changes nothing
  EXPECT_TRUE(token.is_cancelled());
}

// Cancelling the sibling must leave both the parent and the other child alone. Cancelling the
// parent then reaches two levels down.
TEST(CancellationToken, ChildFiresWithItsParentButNotTheOtherWay) {
  CancellationToken parent;
  const CancellationToken child = parent.child_token();
  const CancellationToken grandchild = child.child_token();
  const CancellationToken sibling = parent.child_token();
  sibling.cancel();
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(child.is_cancelled());
  parent.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
}

TEST(CancellationToken, ChildOfACancelledTokenStartsCancelled) {
  CancellationToken parent;
  parent.cancel();
  EXPECT_TRUE(parent.child_token().is_cancelled());
}

// Resetting the optional destroys one handle, while `keep` still holds the shared state.
// Cancelling through `keep` still reaches the child, so the child is linked to the shared state
// rather than to the destroyed handle object.
TEST(CancellationToken, ChildOutlivingItsParentHandle) {
  std::optional<CancellationToken> parent{std::in_place};
  const CancellationToken child = parent->child_token();
  const CancellationToken keep = *parent;
  parent.reset();
  keep.cancel();
  EXPECT_TRUE(child.is_cancelled());
}

// Returns 0 if the token is cancelled before the one-hour timer expires, and 1 otherwise. The `||`
// operator cancels whichever side loses.
asio::awaitable<int> cancelled_or_late(CancellationToken token) {
  asio::steady_timer late(co_await asio::this_coro::executor, std::chrono::hours(1));
  auto first = co_await (wait_cancelled(token) || late.async_wait(asio::use_awaitable));
  co_return static_cast<int>(first.index());
}

TEST(WaitCancelled, WakesWhenAnotherThreadCancels) {
  asio::io_context io;
  CancellationToken token;
  // The lambda captures a copy of the token, which shares its state. Cancelling it after 5 ms on
  // another thread checks that the waiter on the io_context is woken across threads. The jthread
  // joins when it is destroyed.
  std::jthread canceller([token] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    token.cancel();
  });
  EXPECT_EQ(test::run_until_done(io, cancelled_or_late(token)), 0);
}

// A token that is already cancelled must complete the wait at once instead of hanging until the
// hour is up.
TEST(WaitCancelled, AlreadyCancelledEndsAtOnce) {
  asio::io_context io;
  CancellationToken token;
  token.cancel();
  EXPECT_EQ(test::run_until_done(io, cancelled_or_late(token)), 0);
}

asio::awaitable<int> race_against_short_timer(CancellationToken token) {
  asio::steady_timer soon(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
  auto first = co_await (wait_cancelled(token) || soon.async_wait(asio::use_awaitable));
  co_return static_cast<int>(first.index());
}

// The 1 ms timer wins because nothing cancels the token. The later cancel then runs with no waiter
// left, so it shows that cancelling after a lost race has nothing left to wake.
TEST(WaitCancelled, LosesARaceQuietly) {
  asio::io_context io;
  CancellationToken token;
  EXPECT_EQ(test::run_until_done(io, race_against_short_timer(token)), 1);
  token.cancel();  // nothing is listening any more
}

}  // namespace
}  // namespace nrv
