/*
 * Drives on_menu_event, and on_run_event for an end request, against TrayFixture, and checks which
 * seam each menu id reaches: page ids open the main window at a path under the app address, action
 * ids call one service each, and reload, wake-word, open-at-login, quit and check-for-updates
 * follow their own rules. Unknown ids are matched exactly and dropped without a log line.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "setup/run_event.hpp"
#include "tray/menu_handler.hpp"
#include "tray_fixture.hpp"
#include "updater/updates.hpp"

namespace nrv::app {
namespace {

using test::TrayFixture;

TEST(MenuHandler, PageIdsOpenTheMainWindowAtTheirPath) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"settings", "https://app.example.com/dashboard/settings"},
      {"go-home", "https://app.example.com/dashboard"},
      {"go-chat", "https://app.example.com/dashboard/task-engine/chat"},
      {"go-tasks", "https://app.example.com/dashboard/task-engine/tasks"},
      {"new-chat", "https://app.example.com/dashboard/task-engine/chat"},
      {"this-computer", "https://app.example.com/dashboard/settings/computer"},
  };
  for (const auto& [id, url] : cases) {
    SCOPED_TRACE(id);
    TrayFixture f;
    // No handler is registered yet, so the played event reaches nothing; the direct call must then
    // give exactly one shown address.
    f.t.fake->play_menu_event(id);  // nobody registered: nothing happens
    on_menu_event(*f.t.app, {id});
    // Each path is appended to the dashboard address; "go-home" opens the address itself and
    // "new-chat" uses the chat path.
    EXPECT_EQ(f.shown_urls, std::vector<std::string>{url});
    EXPECT_TRUE(f.actions.empty());
  }
}

TEST(MenuHandler, ActionIdsCallTheirOperation) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"quick-ask", "show_quick_ask"}, {"talk", "start_voice_call tray"},
      {"end-call", "end_voice_call"},  {"stop-computer", "spawn_stop_computer"},
      {"quit", "spawn_quit"},
  };
  for (const auto& [id, action] : cases) {
    SCOPED_TRACE(id);
    TrayFixture f;
    // Registered here so the event reaches the handler through the backend rather than by a direct
    // call.
    f.t.app->on_menu_event(on_menu_event);  // as the set-up registers it
    f.t.fake->play_menu_event(id);
    EXPECT_EQ(f.actions, std::vector<std::string>{action});
    EXPECT_TRUE(f.shown_urls.empty());
  }
}

TEST(MenuHandler, UnknownIdsAreIgnoredExactly) {
  test::LogCapture log;
  TrayFixture f;
  // Case, trailing spaces and the empty id all count as unknown, and "phone-call" is not an id the
  // handler acts on.
  for (const char* id : {"Reload", "reload ", "go-home ", "", "phone-call", "Quit", "unknown"}) {
    on_menu_event(*f.t.app, {id});
  }
  EXPECT_TRUE(f.actions.empty());
  EXPECT_TRUE(f.shown_urls.empty());
  EXPECT_EQ(log.lines(), "");
}

TEST(MenuHandler, ReloadOnlyReloadsAnExistingMainWindow) {
  TrayFixture f;
  // With no main window, reload opens none.
  on_menu_event(*f.t.app, {"reload"});
  EXPECT_TRUE(f.t.fake->open_windows().empty());
  f.t.window("main");
  auto reloads = [&] {
    const auto calls = f.t.fake->calls();
    // Counts the backend's recorded "main reload" calls.
    return std::count(calls.begin(), calls.end(), "main reload");
  };
  on_menu_event(*f.t.app, {"reload"});
  EXPECT_EQ(reloads(), 1);
  // Makes the window's reload fail; the handler's call must still return normally.
  f.t.fake->window("main")->failing = {"reload"};
  on_menu_event(*f.t.app, {"reload"});  // dropped without a word
}

TEST(MenuHandler, WakeWordAsksForTheOppositeOfTheStoredSetting) {
  for (const bool stored : {false, true}) {
    TrayFixture f(true, stored);
    // The handler asks for the opposite of the wake word flag stored in the Shell's settings.
    on_menu_event(*f.t.app, {"wake-word"});
    EXPECT_EQ(f.actions, std::vector<std::string>{stored ? "set_wake_word_enabled false"
                                                         : "set_wake_word_enabled true"});
  }
}

TEST(MenuHandler, OpenAtLoginFlipsTheRegistrationAndRefreshesTheTray) {
  TrayFixture f;
  // Each choice flips the fake's login registration and rebuilds the tray menu, so the item's
  // check mark follows the registration.
  on_menu_event(*f.t.app, {"open-at-login"});
  EXPECT_TRUE(f.t.fake->autostart);
  EXPECT_TRUE(test::item_of(*f.tray().menu, "open-at-login")->checked);
  on_menu_event(*f.t.app, {"open-at-login"});
  EXPECT_FALSE(f.t.fake->autostart);
  EXPECT_FALSE(test::item_of(*f.tray().menu, "open-at-login")->checked);
}

TEST(MenuHandler, OpenAtLoginFailures) {
  test::LogCapture log;
  TrayFixture f;
  std::vector<bool> asked;
  f.services->open_at_login_registered = []() -> std::expected<bool, std::string> {
    return std::unexpected(std::string("query failed"));
  };
  f.services->set_open_at_login = [&](bool on) -> std::expected<void, std::string> {
    asked.push_back(on);
    return std::unexpected(std::string("no such folder"));
  };
  on_menu_event(*f.t.app, {"open-at-login"});
  // A failed query counts as not registered: the change asked for is a registration.
  EXPECT_EQ(asked, std::vector<bool>{true});
  // The setter's error is logged after an "open at login:" prefix.
  EXPECT_NE(log.lines().find("open at login: no such folder"), std::string::npos) << log.lines();
  EXPECT_TRUE(f.tray().menu.has_value());  // refreshed all the same
}

TEST(MenuHandler, QuitStartsOneQuitTaskHoweverOftenItIsChosen) {
  TrayFixture f;
  on_menu_event(*f.t.app, {"quit"});
  // The first choice sets the Shell's quitting flag; later choices find it already set and start
  // nothing.
  EXPECT_TRUE(f.shell->quitting.load());
  on_menu_event(*f.t.app, {"quit"});
  on_menu_event(*f.t.app, {"quit"});
  EXPECT_EQ(f.actions, std::vector<std::string>{"spawn_quit"});
}

// A signal to end (a session's logout) goes the way of Quit: the application takes the end
// over and starts the one quit task, also when Quit was chosen as well.
TEST(MenuHandler, ASignalToEndQuitsAsTheTraysQuitDoes) {
  TrayFixture f;
  const framework::RunEvent ended(framework::RunEvent::Kind::EndRequested, std::nullopt);
  // held() after the call means the handler took the end request over; the second request is held
  // as well, yet the quit task starts only once across both requests and the menu's Quit.
  on_run_event(*f.t.app, ended);
  EXPECT_TRUE(ended.held());
  EXPECT_TRUE(f.shell->quitting.load());
  on_menu_event(*f.t.app, {"quit"});
  const framework::RunEvent again(framework::RunEvent::Kind::EndRequested, std::nullopt);
  on_run_event(*f.t.app, again);
  EXPECT_TRUE(again.held());
  EXPECT_EQ(f.actions, std::vector<std::string>{"spawn_quit"});
}

TEST(MenuHandler, CheckForUpdatesWithoutAKeySaysUpdatesArentSetUp) {
  TrayFixture f;
  auto updates = std::make_shared<UpdateServices>(default_update_services());
  // Runs spawned tasks at once on this thread, so the dialog is queued before pump delivers it.
  updates->spawn = [](std::function<void()> task) { task(); };
  f.t.app->manage(updates);
  on_menu_event(*f.t.app, {"check-for-updates"});
  f.t.fake->pump();
  // With no update key, the check ends in exactly one dialog carrying this message.
  ASSERT_EQ(f.t.fake->dialogs.size(), 1U);
  EXPECT_EQ(f.t.fake->dialogs[0].dialog.message, "Updates aren't set up in this build yet.");
}

}  // namespace
}  // namespace nrv::app
