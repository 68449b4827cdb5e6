/*
 * Tests the Shell's shared state holders: every field's starting value, the names its NamedMutex
 * fields carry and how leaving a lock by an exception poisons it, the one-time control slot, the
 * request id counters and the quit flag. Most tests build a fresh Shell in a temporary folder
 * through make_shell, so no state carries over from one test to the next.
 */
#include "shell/shell.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "nrv/test/temp_dir.hpp"

namespace nrv::app {
namespace {

// Builds a Shell whose settings store points at settings.json in `folder` and starts from default
// settings plus a fixed device id, which the first test reads back.
std::unique_ptr<Shell> make_shell(const std::filesystem::path& folder) {
  Settings settings;
  settings.device_id = "0123456789abcdef";
  return std::make_unique<Shell>(Url::parse("https://app.example/dashboard").value(),
                                 SettingsStore(folder / "settings.json", settings));
}

// Leaves the lock by an exception, as a failing holder would.
template <class Lock>
void fail_while_holding(Lock& lock) {
  // The guard is still alive when the throw leaves this scope, so the lock is released during
  // unwinding; the later tests expect that to poison it, and the catch keeps the test running.
  try {
    auto guard = lock.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

TEST(Shell, StartsWithTheInitialValuesOfEveryField) {
  nrv::test::TempDir dir;
  const auto shell = make_shell(dir.path());
  EXPECT_EQ(shell->app_url.href(), "https://app.example/dashboard");
  EXPECT_EQ(shell->settings_store.path(), dir / "settings.json");
  EXPECT_EQ(settings_snapshot(shell->settings_store).device_id, "0123456789abcdef");
  // Compares with a value-initialized VoiceCall, then checks the fields one by one so a failure
  // names the field that differs.
  EXPECT_EQ(shell->voice_call.copy(), VoiceCall{});
  const VoiceCall idle = shell->voice_call.copy();
  EXPECT_EQ(idle.state.phase, VoicePhase::Idle);
  EXPECT_FALSE(idle.state.muted || idle.state.agent_speaking || idle.overlay_ready ||
               idle.start_pending || idle.end_pending);
  EXPECT_FALSE(idle.state.error || idle.state.caption || idle.state.source);
  EXPECT_EQ(idle.start_attempts, 0);
  // The overlay layout starts at width 208 and height 268.
  EXPECT_EQ(shell->overlay_layout.copy(), (OverlayLayout{208.0, 268.0}));
  EXPECT_EQ(shell->overlay_moves.load(), 0U);
  EXPECT_EQ(shell->pending_overlay_show.copy(), std::nullopt);
  EXPECT_FALSE(shell->hit_test_running.load());
  EXPECT_FALSE(shell->overlay_stale.load());
  EXPECT_EQ(shell->control.get(), nullptr);
  EXPECT_EQ(shell->latest_status.copy(), std::nullopt);
  EXPECT_TRUE(shell->session_requests.lock()->empty());
  EXPECT_EQ(shell->wake_error.copy(), std::nullopt);
  EXPECT_EQ(shell->last_action.copy(), std::nullopt);
  EXPECT_FALSE(shell->quitting.load());
}

TEST(Shell, NamedLocksCarryTheirNames) {
  nrv::test::TempDir dir;
  const auto shell = make_shell(dir.path());
  EXPECT_EQ(shell->voice_call.name(), "voice");
  EXPECT_EQ(shell->overlay_layout.name(), "voice");
  EXPECT_EQ(shell->pending_overlay_show.name(), "voice");
  EXPECT_EQ(shell->latest_status.name(), "status");
  EXPECT_EQ(shell->wake_error.name(), "wake");
  EXPECT_EQ(shell->last_action.name(), "last action");
  // Three locks named "voice", each a mutex of its own: holding one leaves the others free.
  auto call = shell->voice_call.lock();
  EXPECT_EQ(shell->overlay_layout.copy().width, 208.0);
  EXPECT_EQ(shell->pending_overlay_show.copy(), std::nullopt);
}

TEST(Shell, APoisonedNamedLockEndsTheProcessWithItsName) {
  nrv::test::TempDir dir;
  const auto shell = make_shell(dir.path());
  fail_while_holding(shell->voice_call);
  EXPECT_TRUE(shell->voice_call.poisoned());
  // EXPECT_DEATH runs the statement in a child process, so the abort there leaves this process's
  // Shell usable for the checks that follow; the death message must contain the lock's name.
  EXPECT_DEATH((void)shell->voice_call.lock(), "voice");
  // Only that mutex is poisoned, not its namesakes.
  EXPECT_EQ(shell->overlay_layout.copy().height, 268.0);

  // These three are read with copy(), which dies on a poisoned lock just as lock() does.
  fail_while_holding(shell->wake_error);
  EXPECT_DEATH((void)shell->wake_error.copy(), "wake");
  fail_while_holding(shell->last_action);
  EXPECT_DEATH((void)shell->last_action.copy(), "last action");
  fail_while_holding(shell->latest_status);
  EXPECT_DEATH((void)shell->latest_status.copy(), "status");
}

TEST(Shell, APoisonedSessionRequestsLockIsUsedAnyway) {
  nrv::test::TempDir dir;
  const auto shell = make_shell(dir.path());
  std::string answered;
  // Registers a callback under request id 1 before the poisoning, so the entry has to survive it.
  shell->session_requests.lock()->emplace(1, [&](std::string token) { answered = token; });
  fail_while_holding(shell->session_requests);
  EXPECT_TRUE(shell->session_requests.poisoned());
  {
    auto requests = shell->session_requests.lock();
    // extract takes the entry out of the map, so the callback runs outside it and only once; an
    // empty node would mean no entry had that id.
    auto entry = requests->extract(1);
    ASSERT_FALSE(entry.empty());
    entry.mapped()("page token");
  }
  EXPECT_EQ(answered, "page token");
}

TEST(Shell, ALockLeftNormallyIsNotPoisoned) {
  NamedMutex<int> counter("counter", 1);
  { *counter.lock() += 1; }
  EXPECT_FALSE(counter.poisoned());
  // exchange returns the old value: 1 plus the increment gives 2, and 7 is stored in its place.
  EXPECT_EQ(counter.exchange(7), 2);
  EXPECT_EQ(counter.copy(), 7);
  // An exception that was already in flight when the lock was taken does not poison it.
  try {
    struct LocksDuringUnwinding {
      NamedMutex<int>& lock;
      // This destructor runs while "elsewhere" unwinds the try block, so its guard is taken and
      // released with an exception already in flight; the lock must still count as left normally,
      // and the write of 8 must stick.
      ~LocksDuringUnwinding() { *lock.lock() = 8; }
    } unwinding{counter};
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(counter.poisoned());
  EXPECT_EQ(counter.copy(), 8);
}

TEST(Shell, ControlIsSetOnceAndKeepsTheFirstHandle) {
  nrv::test::TempDir dir;
  const auto shell = make_shell(dir.path());
  EXPECT_EQ(shell->control.get(), nullptr);
  // The relay's types are opaque here: a handle that shares ownership of a marker stands in.
  const auto marker = std::make_shared<int>(1);
  // Aliasing constructor: second_task shares ownership of marker but points at nothing, so
  // marker's use count shows whether any copy of this handle is still stored.
  const std::shared_ptr<RelayTaskSlot> second_task(marker, nullptr);
  EXPECT_TRUE(shell->control.set(ControlHandle{}));
  // A second set is refused with false and the first value stays.
  EXPECT_FALSE(shell->control.set(ControlHandle{nullptr, second_task}));
  const ControlHandle* kept = shell->control.get();
  ASSERT_NE(kept, nullptr);
  // The first handle was default constructed, so its task shares no ownership and its use count is
  // 0.
  EXPECT_EQ(kept->task.use_count(), 0);  // still the first, empty handle
  EXPECT_EQ(marker.use_count(), 2);      // the second handle was dropped, not stored
}

TEST(Shell, SetOnceIsSafeToRaceAndToReadFromAnyThread) {
  SetOnce<int> slot;
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 1; i <= 8; ++i) {
    // Eight threads race to set the values 1 through 8; each reads right after its attempt and
    // must see either null or one of those values.
    threads.emplace_back([&, i] {
      if (slot.set(i)) {
        ++winners;
      }
      const int* seen = slot.get();
      EXPECT_TRUE(seen == nullptr || (*seen >= 1 && *seen <= 8));
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  // Exactly one set succeeds, and after all the joins the slot is filled.
  EXPECT_EQ(winners.load(), 1);
  ASSERT_NE(slot.get(), nullptr);
}

TEST(Shell, RequestIdsStartAtOneAndCountUp) {
  RequestIdCounter counter;
  EXPECT_EQ(counter.next(), 1U);
  EXPECT_EQ(counter.next(), 2U);
  EXPECT_EQ(counter.next(), 3U);
  // Only the step of one between two consecutive calls is checked, since this test does not fix
  // the first value the free function returns.
  const std::uint64_t a = next_session_request_id();
  EXPECT_GE(a, 1U);
  EXPECT_EQ(next_session_request_id(), a + 1);
}

TEST(Shell, QuitStartsOnlyOnceFromTheFirstSwap) {
  nrv::test::TempDir dir;
  const auto shell = make_shell(dir.path());
  int quits = 0;
  for (int selection = 0; selection < 2; ++selection) {
    // exchange(true) returns the earlier value, so only the first pass sees false and counts a
    // quit; the second finds true already stored.
    if (!shell->quitting.exchange(true)) {
      ++quits;
    }
  }
  EXPECT_EQ(quits, 1);
}

}  // namespace
}  // namespace nrv::app
