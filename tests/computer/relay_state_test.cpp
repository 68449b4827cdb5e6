// The relay's shared state without a relay task: first status, wake and restart tokens, the
// running step, the phone-call rule, the Downloads folder and the status words.

#include <pwd.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "nrv/computer/engine.hpp"
#include "nrv/computer/relay.hpp"
#include "nrv/computer/relay_asio.hpp"
#include "nrv/test/temp_dir.hpp"

namespace nrv {
namespace {

// A host that only counts statuses; nothing here asks it for anything else.
class CountingHost final : public ComputerHost {
 public:
  int statuses = 0;
  void cookie_header(TextDone done) override { done(std::nullopt); }
  void session_token(TextDone done) override { done(std::nullopt); }
  HostPermissions check_permissions() override { return {}; }
  void ask_clipboard_read(CancellationToken, ClipboardDone done) override {
    done(ClipboardAnswer::Denied);
  }
  std::expected<void, std::string> reveal_path(std::string_view) override { return {}; }
  void on_status(const ComputerStatus&) override { ++statuses; }
};

class ControlStateTest : public ::testing::Test {
 protected:
  std::shared_ptr<ControlState> make(RelayOptions options = {}, bool enabled = true) {
    RelayConfig config{.base_url = *Url::parse("https://app.example"),
                       .device_id = "d",
                       .label = "l",
                       .app_version = "1",
                       .enabled = enabled,
                       .platform = Platform::Linux};
    return make_control_state(io_.get_executor(), std::move(config), host_, nullptr,
                              std::move(options));
  }

  // The context is never run here; the state only needs its executor, so nothing posted to it
  // executes during these tests.
  boost::asio::io_context io_;
  std::shared_ptr<CountingHost> host_ = std::make_shared<CountingHost>();
};

TEST_F(ControlStateTest, TheFirstStatusFollowsTheStartValues) {
  struct Case {
    bool enabled, allow_phone_calls, hosted, expected_allow;
  };
  // Each case gives enabled, allow_phone_calls, hosted and the expected allow flag: allow comes
  // out true only when enabled and allow_phone_calls are both set, so {false, true, true} gives
  // false even though phone calls were allowed in the options.
  for (const Case c : {Case{true, true, false, true}, Case{false, true, true, false},
                       Case{true, false, false, false}}) {
    RelayOptions options;
    options.allow_phone_calls = c.allow_phone_calls;
    options.hosted = c.hosted;
    auto state = make(options, c.enabled);
    ComputerStatus expected;
    expected.enabled = c.enabled;
    expected.allow_phone_calls = c.expected_allow;
    expected.platform = Platform::Linux;
    EXPECT_EQ(status_snapshot(*state), expected);
    // The hosted flag is kept on the state as given, and the run counter starts at zero for every
    // new state.
    EXPECT_EQ(state->hosted, c.hosted);
    EXPECT_EQ(state->run_counter, 0u);
  }
  // Three states were made above and the counter is still zero, so making a state publishes no
  // status to the host.
  EXPECT_EQ(host_->statuses, 0) << "only start_relay publishes the first status";
}

TEST_F(ControlStateTest, WakeAndRestartReplaceTheirTokenAndCancelTheOldOne) {
  auto state = make();
  // clone_token keeps a copy of the current wake token, so the test can see whether that same
  // token was later cancelled.
  const CancellationToken before = clone_token(state->wake);
  wake_relay(*state);
  const CancellationToken between = clone_token(state->wake);
  wake_relay(*state);
  const CancellationToken after = clone_token(state->wake);
  EXPECT_TRUE(before.is_cancelled());
  EXPECT_TRUE(between.is_cancelled());
  // Each wake_relay cancels the token in place and installs a fresh one: two wakes cancel both
  // older copies, and only the newest copy stays uncancelled.
  EXPECT_FALSE(after.is_cancelled());

  const CancellationToken restart = clone_token(state->restart);
  // restart_polling cancels the restart token and also does a wake, so the wake copy taken above
  // is cancelled as well; shutdown is left alone.
  restart_polling(*state);
  EXPECT_TRUE(restart.is_cancelled());
  EXPECT_TRUE(after.is_cancelled()) << "restart_polling also wakes";
  EXPECT_FALSE(clone_token(state->restart).is_cancelled());
  EXPECT_FALSE(clone_token(state->wake).is_cancelled());
  EXPECT_FALSE(state->shutdown.is_cancelled());
}

TEST_F(ControlStateTest, StopRunningCommandCancelsOnlyARunningStep) {
  auto state = make();
  // With no running step this is a no-op and must not fail.
  stop_running_command(*state);  // nothing runs: nothing happens
  EXPECT_FALSE(state->running());

  CancellationToken step;
  // The running entry holds the step's token, its run number and whether it came from the phone.
  state->set_running({step, 4, false});
  stop_running_command(*state);
  EXPECT_TRUE(step.is_cancelled());
  // Stopping only cancels the step's token; the entry itself stays until the run clears it.
  ASSERT_TRUE(state->running()) << "the run clears its own slot";

  // clear_running removes the entry only when the number matches the current run, so a stale run
  // cannot clear a newer one.
  state->clear_running(3);  // another run's number leaves it
  EXPECT_TRUE(state->running());
  state->clear_running(4);
  EXPECT_FALSE(state->running());

  // A replaced step is dropped, not cancelled.
  CancellationToken first;
  CancellationToken second;
  // Setting a second step overwrites the first without cancelling its token; the stored run and
  // from_phone now come from the second.
  state->set_running({first, 5, false});
  state->set_running({second, 6, true});
  EXPECT_FALSE(first.is_cancelled());
  EXPECT_EQ(state->running()->run, 6u);
  EXPECT_TRUE(state->running()->from_phone);
}

TEST_F(ControlStateTest, PhoneCallsAreRefusedOnlyFromThePhoneWhenNotAllowed) {
  RelayOptions allowed;
  allowed.allow_phone_calls = true;
  auto allowing = make(allowed);
  auto refusing = make();
  // A call is refused only when it comes from the phone and the state does not allow phone calls;
  // calls from elsewhere always pass.
  EXPECT_FALSE(phone_call_refused(*allowing, true));
  EXPECT_FALSE(phone_call_refused(*allowing, false));
  EXPECT_TRUE(phone_call_refused(*refusing, true));
  EXPECT_FALSE(phone_call_refused(*refusing, false));
}

TEST_F(ControlStateTest, PublishStatusChangesCopiesAndTellsTheHost) {
  auto state = make();
  // publish_status applies the change to the shared status, returns a copy of the result and tells
  // the host once per call.
  const ComputerStatus published =
      publish_status(*state, [](ComputerStatus& status) { status.paused = true; });
  EXPECT_TRUE(published.paused);
  EXPECT_EQ(status_snapshot(*state), published);
  EXPECT_EQ(host_->statuses, 1);
  // mark_connected goes through the same publishing path, so the host count rises to two.
  mark_connected(*state);
  EXPECT_EQ(status_snapshot(*state).link, LinkState::Connected);
  EXPECT_EQ(host_->statuses, 2);
}

TEST_F(ControlStateTest, DownloadsGoToTheGivenFolderElseTheHomeFolder) {
  test::TempDir home;
  {
    // With HOME set, the default folder is HOME/Downloads; a folder given in the options replaces
    // it.
    test::ScopedEnv env("HOME", home.path().c_str());
    EXPECT_EQ(make()->downloads_dir, home.path() / "Downloads");
    RelayOptions options;
    options.downloads_dir = "/somewhere/else";
    EXPECT_EQ(make(options)->downloads_dir, "/somewhere/else");
  }
  // Without HOME (or with an empty one) the password database names the home folder.
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  const std::filesystem::path expected = std::filesystem::path(entry->pw_dir) / "Downloads";
  // A null value unsets HOME and an empty one counts as unset; both fall back to the password
  // database entry for the current user.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    test::ScopedEnv env("HOME", value);
    EXPECT_EQ(default_downloads_dir(), expected);
  }
}

// These strings are compared exactly, so changing any of them changes what the pages and the
// server receive.
TEST(StatusWords, AreTheOnesThePagesAndTheServerKnow) {
  EXPECT_EQ(link_state_text(LinkState::Starting), "starting");
  EXPECT_EQ(link_state_text(LinkState::Connected), "connected");
  EXPECT_EQ(link_state_text(LinkState::SignedOut), "signed-out");
  EXPECT_EQ(link_state_text(LinkState::Offline), "offline");
  EXPECT_EQ(engine_state_text(EngineState::Off), "off");
  EXPECT_EQ(engine_state_text(EngineState::Starting), "starting");
  EXPECT_EQ(engine_state_text(EngineState::Ready), "ready");
  EXPECT_EQ(engine_state_text(EngineState::Error), "error");
  EXPECT_EQ(platform_text(Platform::Darwin), "darwin");
  EXPECT_EQ(platform_text(Platform::Win32), "win32");
  EXPECT_EQ(platform_text(Platform::Linux), "linux");
}

}  // namespace
}  // namespace nrv
