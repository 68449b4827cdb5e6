/*
 * Tests the two global shortcuts against the fake platform. Alt+Space toggles the quick-ask
 * window, and Control+Shift+Space starts or ends a voice call. The fixture gives the fake a single
 * monitor and manages TrayServices whose voice callbacks record "start tray", "start other" or
 * "end" in `voice`. Optionally the start callback moves the call to Opening, as a real start
 * would. The tests check registration order, shortcuts already held elsewhere, press and release
 * handling, and the talk action for each call phase. A second fixture runs the full setup_app path
 * with the relay and load watches stubbed out.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.hpp"
#include "navigation/load_watch.hpp"
#include "setup/setup_app.hpp"
#include "shell_app.hpp"
#include "shortcuts/global_shortcuts.hpp"
#include "tray/tray.hpp"

namespace nrv::app {
namespace {

using framework::ShortcutState;

class GlobalShortcuts : public test::ShellApp {
 protected:
  void SetUp() override {
    ShellApp::SetUp();
    shell = manage_shell();
    framework::Monitor monitor;
    monitor.size = {1920, 1080};
    monitor.work_area_size = {1920, 1040};
    // The list is replaced, so this is the only monitor the fake reports.
    fake->monitors = {monitor};
    TrayServices services;
    // Any source other than the tray is recorded as "start other", so a talk press reported under
    // another source would fail the expected "start tray".
    services.start_voice_call = [this](VoiceSource source) {
      voice.push_back(source == VoiceSource::Tray ? "start tray" : "start other");
      // When set, the first press leaves the call out of Idle, so the next press ends it.
      if (call_leaves_idle) {
        shell->voice_call.lock()->state.phase = VoicePhase::Opening;
      }
    };
    services.end_voice_call = [this] { voice.push_back("end"); };
    app->manage(std::make_shared<TrayServices>(std::move(services)));
  }

  // Pumps the fake after both registrations so that the tests see their outcome in calls,
  // shortcuts and notifications.
  void register_both() {
    register_quick_ask_shortcut(*app);
    register_talk_shortcut(*app);
    fake->pump();
  }

  // False both when the window was never created and when it exists but is hidden.
  bool quick_ask_visible() {
    auto* window = fake->window("quick-ask");
    return window != nullptr && window->visible;
  }

  std::shared_ptr<Shell> shell;
  std::vector<std::string> voice;
  bool call_leaves_idle = false;
};

// Only calls made after `mark` are counted, which leaves out anything SetUp recorded. Quick ask
// must come first.
TEST_F(GlobalShortcuts, BothAreRegisteredQuickAskFirst) {
  test::LogCapture log;
  const auto mark = fake->calls().size();
  register_both();
  std::vector<std::string> registered;
  const auto calls = fake->calls();
  for (std::size_t i = mark; i < calls.size(); ++i) {
    if (calls[i].starts_with("register_global_shortcut")) {
      registered.push_back(calls[i]);
    }
  }
  const std::vector<std::string> expected{"register_global_shortcut Alt+Space",
                                          "register_global_shortcut Control+Shift+Space"};
  EXPECT_EQ(registered, expected);
  EXPECT_EQ(log.lines(), "");
  EXPECT_TRUE(fake->notifications.empty());
}

TEST_F(GlobalShortcuts, AltSpacePressOpensQuickAskAndTheReleaseDoesNothing) {
  register_both();
  ASSERT_TRUE(fake->play_shortcut("Alt+Space", true));
  ASSERT_TRUE(quick_ask_visible());
  const auto mark = fake->calls().size();
  ASSERT_TRUE(fake->play_shortcut("Alt+Space", false));
  // The fake's call count must not change, which shows a release is ignored entirely.
  EXPECT_EQ(fake->calls().size(), mark) << "a release touches nothing";
  EXPECT_TRUE(quick_ask_visible());

  // Pressed again while it shows: it hides.
  ASSERT_TRUE(fake->play_shortcut("Alt+Space", true));
  ASSERT_TRUE(fake->play_shortcut("Alt+Space", false));
  EXPECT_FALSE(quick_ask_visible());
}

// taken_shortcuts makes registering Alt+Space fail. The test expects one warning, one notification
// pointing to the tray icon, and a talk shortcut that is still registered.
TEST_F(GlobalShortcuts, AltSpaceHeldElsewhereWarnsAndNotifiesOnceAndTalkStillRegisters) {
  test::LogCapture log;
  fake->taken_shortcuts = {*framework::parse_accelerator("Alt+Space")};
  register_both();
  EXPECT_EQ(log.lines(),
            "[norvessa_desktop_lib][WARN] quick ask shortcut: Alt+Space is already registered\n");
  ASSERT_EQ(fake->notifications.size(), 1u);
  EXPECT_EQ(fake->notifications[0].title, "Quick ask shortcut unavailable");
  EXPECT_EQ(fake->notifications[0].body,
            "Alt+Space is used by another app. Open Quick ask from the tray icon instead.");
  EXPECT_TRUE(fake->shortcuts.contains("Control+Shift+Space"));
  EXPECT_FALSE(fake->shortcuts.contains("Alt+Space"));
}

// A taken talk shortcut is only logged: no notification, and Alt+Space is unaffected.
TEST_F(GlobalShortcuts, TalkShortcutHeldElsewhereOnlyWarns) {
  test::LogCapture log;
  fake->taken_shortcuts = {*framework::parse_accelerator("Control+Shift+Space")};
  register_both();
  EXPECT_EQ(log.lines(),
            "[norvessa_desktop_lib][WARN] talk shortcut: Control+Shift+Space is already "
            "registered\n");
  EXPECT_TRUE(fake->notifications.empty());
  EXPECT_TRUE(fake->shortcuts.contains("Alt+Space"));
}

// The notification is still attempted when the fake refuses it, and its failure becomes a second
// warning after the shortcut warning.
TEST_F(GlobalShortcuts, TheNotificationIsShownEvenWhenItFailsAndItsFailureIsLogged) {
  test::LogCapture log;
  fake->taken_shortcuts = {*framework::parse_accelerator("Alt+Space")};
  fake->failing_notification = "no notification daemon";
  register_both();
  EXPECT_EQ(log.lines(),
            "[norvessa_desktop_lib][WARN] quick ask shortcut: Alt+Space is already registered\n"
            "[norvessa_desktop_lib][WARN] notification: no notification daemon\n");
}

// Each case plays one press and one release and expects exactly one action, so only the press
// acts. The spelling "CommandOrControl+Shift+Space" reaches the shortcut registered as
// "Control+Shift+Space".
TEST_F(GlobalShortcuts, TalkStartsACallFromIdleAndEndsItInEveryOtherPhase) {
  struct Case {
    VoicePhase phase;
    const char* action;
  };
  const std::vector<Case> cases{
      {VoicePhase::Idle, "start tray"}, {VoicePhase::Opening, "end"},
      {VoicePhase::Connecting, "end"},  {VoicePhase::Live, "end"},
      {VoicePhase::Error, "end"},
  };
  register_both();
  for (const auto& c : cases) {
    shell->voice_call.lock()->state.phase = c.phase;
    voice.clear();
    ASSERT_TRUE(fake->play_shortcut("CommandOrControl+Shift+Space", true));
    ASSERT_TRUE(fake->play_shortcut("CommandOrControl+Shift+Space", false));
    EXPECT_EQ(voice, std::vector<std::string>{c.action}) << static_cast<int>(c.phase);
    // talk_action_for is also checked directly: Start only for Idle, End for every other phase.
    EXPECT_EQ(talk_action_for(c.phase) == TalkAction::Start, c.phase == VoicePhase::Idle);
  }
}

// Two presses without a release both act. The first starts the call and moves it to Opening, so
// the second ends it. "Ctrl" is a third spelling of the same accelerator.
TEST_F(GlobalShortcuts, TwoTalkPressesStartThenEnd) {
  call_leaves_idle = true;
  register_both();
  ASSERT_TRUE(fake->play_shortcut("Ctrl+Shift+Space", true));
  ASSERT_TRUE(fake->play_shortcut("Ctrl+Shift+Space", true));
  const std::vector<std::string> expected{"start tray", "end"};
  EXPECT_EQ(voice, expected);
}

// Load watches are left unstarted here: they would probe the network from the pool.
struct NoLoadWatch final : LoadWatchStarter {
  // Does nothing, so no load watch runs during setup.
  void start(LoadWatchJob) override {}
};

class ShortcutsAtSetUp : public test::ShellApp {
 protected:
  // NORVESSA_URL is set for the fixture's whole lifetime, so setup_app reads the test app URL.
  nrv::test::ScopedEnv url{"NORVESSA_URL", test::kTestAppUrl};
};

// Stubs the machine name and a relay that returns an empty ControlHandle, then runs the real
// setup. The tray's "quick-ask" item and Alt+Space must work on the same window object, which
// shows and hides rather than being recreated.
TEST_F(ShortcutsAtSetUp, SetUpRegistersBothAndTheTrayItemOpensTheSameQuickAsk) {
  app->manage<LoadWatchStarter>(std::make_shared<NoLoadWatch>());
  SetupParts parts = default_setup_parts();
  parts.machine_name = [] { return std::string("studio"); };
  parts.start_relay = [](const framework::App&, RelayConfig, std::shared_ptr<ComputerHost>,
                         std::shared_ptr<ComputerEngine>, RelayOptions) { return ControlHandle{}; };
  ASSERT_TRUE(setup_app(*app, parts).has_value());
  fake->pump();
  EXPECT_TRUE(fake->shortcuts.contains("Alt+Space"));
  EXPECT_TRUE(fake->shortcuts.contains("Control+Shift+Space"));

  fake->play_menu_event("quick-ask");
  auto* window = fake->window("quick-ask");
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->visible);
  ASSERT_TRUE(fake->play_shortcut("Alt+Space", true));
  EXPECT_FALSE(window->visible);
  ASSERT_TRUE(fake->play_shortcut("Alt+Space", true));
  EXPECT_TRUE(window->visible);
  EXPECT_EQ(fake->window("quick-ask"), window);
}

}  // namespace
}  // namespace nrv::app
