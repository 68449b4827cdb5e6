/*
 * Exercises the page-command dispatcher through the BridgeTest fixture, whose fake windows each
 * have a label and an origin and send commands as a page would. A call either replies at once or
 * starts a task, and that task's reply is collected by call id after pumping the fake loop.
 * Consent commands show a dialog; the helpers answer it, refuse it or drop it. The checks cover
 * the caller and argument rules, the exact error texts, the dialog texts and what ends up in the
 * settings file, the shared relay state, published status events and the fixture's action log.
 * They also cover the order of side effects when control is turned off.
 */
#include "bridge/page_commands.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include "bridge/consent.hpp"
#include "bridge/status_json.hpp"
#include "bridge_fixture.hpp"

namespace nrv::app::test {
namespace {

using framework::FakeWindow;
using framework::PageReply;

// Builds the exact argument-error text; for example, invalid("computer_session", "token", "missing
// required key") gives "invalid args `token` for command `computer_session`: missing required
// key".
std::string invalid(const std::string& command, const std::string& key, const std::string& why) {
  return "invalid args `" + key + "` for command `" + command + "`: " + why;
}

class DispatcherTest : public BridgeTest {
 protected:
  // The reply of a call, waiting for a task when the command runs as one; consent questions are
  // refused so the tasks end.
  PageReply call(FakeWindow& window, const std::string& command, const nrv::Json& args,
                 std::optional<std::string> frame = std::nullopt) {
    // An empty result means the command went on as a task, so its reply has to be looked up later
    // by call id.
    auto reply = window.invoke(command, args, frame);
    // The id is read right after invoke, before pumping can let anything else invoke on this
    // window.
    const auto id = window.last_call_id();
    if (!reply) {
      pump_until([&] {
        // Every pending dialog is refused on each round, so a consent task always ends with the
        // current state unchanged.
        for (auto& dialog : fake->dialogs) {
          if (dialog.answer) {
            // std::exchange clears the stored answer before calling it, so a dialog is answered at
            // most once even though the list is walked again on each round.
            std::exchange(dialog.answer, nullptr)(false);
          }
        }
        return window.reply_for(id).has_value();
      });
      reply = window.reply_for(id);
    }
    // A missing reply is recorded as a failure and then turned into a failed reply with "(no
    // reply)", so the table loop can go on to the remaining cases.
    EXPECT_TRUE(reply.has_value()) << command;
    return reply.value_or(PageReply{false, {}, "(no reply)"});
  }
};

// The table shows the order of the checks. Arguments are parsed first, so a foreign page with bad
// arguments gets the argument error and not kNotAllowed. The caller is judged next. The in-app
// path check on navigation comes last, and only the voice page reaches it. Command names must
// match exactly, including case.
TEST_F(DispatcherTest, EachCommandAgainstCallerAndArguments) {
  build();
  auto& main = open("main");
  auto& quick = open("quick-ask");
  auto& voice = open("voice", kVoicePage);
  auto& foreign = open("child-1", kForeign);
  // Taken once, before any call: refused dialogs and permission requests must leave the status
  // exactly as it was, because several later cases compare against this value.
  const nrv::Json status = computer_status_value(status_snapshot(*state));

  struct Case {
    const char* name;
    FakeWindow* window;
    const char* command;
    nrv::Json args;
    bool ok;
    nrv::Json value;  // ok
    std::string error;
  };
  // The empty object is the argument set for commands that take none.
  const nrv::Json none = nrv::Json::object();
  const std::vector<Case> cases = {
      {"status from the app", &main, "computer_status", none, true, status, ""},
      {"status from another origin", &foreign, "computer_status", none, false, {}, kNotAllowed},
      {"status, other case",
       &main,
       "Computer_Status",
       none,
       false,
       {},
       "command Computer_Status not found"},
      {"set_enabled refused in the dialog",
       &main,
       "computer_set_enabled",
       {{"enabled", true}},
       true,
       status,
       ""},
      {"set_enabled from another origin",
       &foreign,
       "computer_set_enabled",
       {{"enabled", true}},
       false,
       {},
       kNotAllowed},
      {"set_enabled without argument",
       &main,
       "computer_set_enabled",
       none,
       false,
       {},
       invalid("computer_set_enabled", "enabled", "missing required key")},
      {"set_enabled with a text, foreign",
       &foreign,
       "computer_set_enabled",
       {{"enabled", "yes"}},
       false,
       {},
       invalid("computer_set_enabled", "enabled", "expected a boolean")},
      {"phone calls refused in the dialog",
       &main,
       "computer_set_allow_phone_calls",
       {{"allow", true}},
       true,
       status,
       ""},
      {"phone calls from another origin",
       &foreign,
       "computer_set_allow_phone_calls",
       {{"allow", true}},
       false,
       {},
       kNotAllowed},
      {"phone calls with null",
       &foreign,
       "computer_set_allow_phone_calls",
       {{"allow", nullptr}},
       false,
       {},
       invalid("computer_set_allow_phone_calls", "allow", "missing required key")},
      {"permission screenRecording",
       &main,
       "computer_request_permission",
       {{"kind", "screenRecording"}},
       true,
       status,
       ""},
      {"permission as a unit variant",
       &quick,
       "computer_request_permission",
       {{"kind", {{"accessibility", nullptr}}}},
       true,
       status,
       ""},
      {"permission other word",
       &main,
       "computer_request_permission",
       {{"kind", "camera"}},
       false,
       {},
       invalid("computer_request_permission", "kind", "unknown variant")},
      {"permission from another origin",
       &foreign,
       "computer_request_permission",
       {{"kind", "accessibility"}},
       false,
       {},
       kNotAllowed},
      {"permission other word, foreign",
       &foreign,
       "computer_request_permission",
       {{"kind", "Accessibility"}},
       false,
       {},
       invalid("computer_request_permission", "kind", "unknown variant")},
      {"permission as a number",
       &main,
       "computer_request_permission",
       {{"kind", 1}},
       false,
       {},
       invalid("computer_request_permission", "kind", "unknown variant")},
      {"relaunch from another origin", &foreign, "computer_relaunch", none, false, {}, kNotAllowed},
      {"session from main",
       &main,
       "computer_session",
       {{"requestId", 9}, {"token", "a.b.c"}},
       true,
       nullptr,
       ""},
      {"session from quick ask",
       &quick,
       "computer_session",
       {{"requestId", 9}, {"token", "a.b.c"}},
       false,
       {},
       kNotAllowed},
      {"session from another origin",
       &foreign,
       "computer_session",
       {{"requestId", 9}, {"token", "a.b.c"}},
       false,
       {},
       kNotAllowed},
      {"session id -1, foreign",
       &foreign,
       "computer_session",
       {{"requestId", -1}, {"token", "a.b.c"}},
       false,
       {},
       invalid("computer_session", "requestId", "expected an unsigned 64-bit integer")},
      {"session id 1.5",
       &main,
       "computer_session",
       {{"requestId", 1.5}, {"token", "a.b.c"}},
       false,
       {},
       invalid("computer_session", "requestId", "expected an unsigned 64-bit integer")},
      {"session largest id",
       &main,
       "computer_session",
       {{"requestId", std::numeric_limits<std::uint64_t>::max()}, {"token", "a.b.c"}},
       true,
       nullptr,
       ""},
      {"session without token",
       &main,
       "computer_session",
       {{"requestId", 1}},
       false,
       {},
       invalid("computer_session", "token", "missing required key")},
      {"hide from main", &main, "quick_ask_hide", none, false, {}, kNotAllowed},
      {"hide from another origin", &foreign, "quick_ask_hide", none, false, {}, kNotAllowed},
      {"hide from quick ask", &quick, "quick_ask_hide", none, true, nullptr, ""},
      {"navigate from main",
       &main,
       "voice_overlay_navigate",
       {{"path", "/chat"}},
       false,
       {},
       kNotAllowed},
      {"navigate without path, from main",
       &main,
       "voice_overlay_navigate",
       none,
       false,
       {},
       invalid("voice_overlay_navigate", "path", "missing required key")},
      {"navigate, two slashes",
       &voice,
       "voice_overlay_navigate",
       {{"path", "//evil"}},
       false,
       {},
       kNotInAppPath},
      {"navigate, backslash",
       &voice,
       "voice_overlay_navigate",
       {{"path", "/a\\b"}},
       false,
       {},
       kNotInAppPath},
      {"navigate, empty",
       &voice,
       "voice_overlay_navigate",
       {{"path", ""}},
       false,
       {},
       kNotInAppPath},
      {"navigate from the voice page",
       &voice,
       "voice_overlay_navigate",
       {{"path", "/chat"}},
       true,
       nullptr,
       ""},
      {"navigate from a foreign page",
       &foreign,
       "voice_overlay_navigate",
       {{"path", "/chat"}},
       false,
       {},
       kNotAllowed},
      {"navigate with a number, foreign",
       &foreign,
       "voice_overlay_navigate",
       {{"path", 7}},
       false,
       {},
       invalid("voice_overlay_navigate", "path", "expected a string")},
  };
  // The cases run in order against one shared state, so a case that changed the state would break
  // later cases that expect `status`.
  for (const auto& c : cases) {
    const auto reply = call(*c.window, c.command, c.args);
    // The reply's error is printed so a wrong ok flag shows what the dispatcher said.
    EXPECT_EQ(reply.ok, c.ok) << c.name << ": " << reply.error;
    if (c.ok) {
      EXPECT_EQ(reply.value, c.value) << c.name;
    } else {
      EXPECT_EQ(reply.error, c.error) << c.name;
    }
  }
  // The overlay window showing a page on another origin.
  EXPECT_EQ(call(voice, "voice_overlay_navigate", {{"path", "/chat"}}, std::string(kForeign)).error,
            kNotAllowed);
  // The only relaunch in the table came from a foreign page and was refused, so no restart
  // happened.
  EXPECT_EQ(fake->restarts, 0);
  // The one accepted quick_ask_hide, sent from the quick-ask window itself, leaves that window
  // hidden.
  EXPECT_FALSE(quick.visible);
}

// The fourth argument of call is the URL of the calling frame; the origin check uses it and not
// the window's top-level page.
TEST_F(DispatcherTest, CallerIsJudgedByThePageThatCalled) {
  build();
  auto& main = open("main");
  // The window shows the app now, but the call came from a page on another origin.
  EXPECT_EQ(call(main, "computer_status", nrv::Json::object(), kForeign).error, kNotAllowed);
  // A data: URL gets an error text that names the command, which differs from the foreign-origin
  // text.
  EXPECT_EQ(call(main, "computer_status", nrv::Json::object(), "data:text/html,x").error,
            "Command computer_status not allowed by ACL");
  // Same origin with the default port written out.
  EXPECT_TRUE(call(main, "computer_status", nrv::Json::object(), "https://app.example:443/x").ok);
}

TEST_F(DispatcherTest, BeforeTheRelayStartsStatusCommandsReplyNull) {
  // build(false) leaves the relay unstarted: every status command replies null, and
  // computer_set_enabled true asks no question.
  build(false);
  auto& main = open("main");
  EXPECT_EQ(call(main, "computer_status", nrv::Json::object()).value, nullptr);
  EXPECT_EQ(call(main, "computer_set_enabled", {{"enabled", true}}).value, nullptr);
  EXPECT_EQ(call(main, "computer_set_allow_phone_calls", {{"allow", false}}).value, nullptr);
  EXPECT_EQ(call(main, "computer_request_permission", {{"kind", "accessibility"}}).value, nullptr);
  EXPECT_TRUE(fake->dialogs.empty());
}

TEST_F(DispatcherTest, RequestPermissionWakesTheRelay) {
  build();
  auto& main = open("main");
  // The clone is taken before the call so it still sees the cancellation of the wake token held at
  // that moment.
  const auto wake = clone_token(state->wake);
  EXPECT_TRUE(call(main, "computer_request_permission", {{"kind", "screenRecording"}}).ok);
  EXPECT_TRUE(wake.is_cancelled());
}

TEST_F(DispatcherTest, RelaunchFromTheAppRestarts) {
  build();
  auto& main = open("main");
  // invoke is used directly here, because call would wait for a reply that a relaunch never gives.
  main.invoke("computer_relaunch", nrv::Json::object());
  EXPECT_EQ(fake->restarts, 1);
  // The restart is counted, and the call never gets a reply recorded.
  EXPECT_FALSE(main.reply_for(main.last_call_id()).has_value());
}

TEST_F(DispatcherTest, NavigateWithoutTheAppInMainOpensMainAtThePath) {
  build();
  // The voice window here shows a page on the app's origin, and there is no main window yet.
  auto& voice = open("voice", "https://app.example/overlay");
  EXPECT_TRUE(call(voice, "voice_overlay_navigate", {{"path", "/tasks?x=1"}}).ok);
  EXPECT_EQ(log.take(), std::vector<std::string>{"show_main_at https://app.example/tasks?x=1"});

  // A main window that shows a foreign page counts as not having the app: the dispatcher opens
  // main at the URL again and sends no event there.
  auto& main = open("main", kForeign);
  listen(main, kNavigateEvent);
  EXPECT_TRUE(call(voice, "voice_overlay_navigate", {{"path", "/chat"}}).ok);
  EXPECT_EQ(log.take(), std::vector<std::string>{"show_main_at https://app.example/chat"});
  EXPECT_TRUE(events(main, kNavigateEvent).empty());
}

// When main shows the app, the path goes out as an event and the main window is shown, with no
// navigation to a URL.
TEST_F(DispatcherTest, NavigateWithTheAppInMainTellsEveryAppPage) {
  build();
  auto& main = open("main");
  auto& quick = open("quick-ask");
  auto& voice = open("voice", kVoicePage);
  auto& foreign = open("child-1", kForeign);
  for (auto* window : {&main, &quick, &voice, &foreign}) {
    listen(*window, kNavigateEvent);
  }
  EXPECT_TRUE(call(voice, "voice_overlay_navigate", {{"path", "/chat/1"}}).ok);
  // Events arrive only after the fake loop runs once more.
  fake->pump();
  EXPECT_EQ(events(main, kNavigateEvent), std::vector<nrv::Json>{"/chat/1"});
  EXPECT_EQ(events(quick, kNavigateEvent), std::vector<nrv::Json>{"/chat/1"});
  // Neither the calling voice page nor the foreign page gets the event.
  EXPECT_TRUE(events(voice, kNavigateEvent).empty());
  EXPECT_TRUE(events(foreign, kNavigateEvent).empty());
  EXPECT_EQ(log.take(), std::vector<std::string>{"show_main_window"});
}

// ---- consent and the switches ----

class ConsentTest : public DispatcherTest {
 protected:
  // Starts the command, waits for its dialog and answers it.
  PageReply answer_dialog(FakeWindow& window, const std::string& command, const nrv::Json& args,
                          std::optional<bool> allow) {
    // Counting first lets the wait below notice a new dialog even when earlier ones are still in
    // the list.
    const auto before = fake->dialogs.size();
    // Consent commands never reply at once; they wait for the dialog.
    EXPECT_FALSE(window.invoke(command, args).has_value());
    const auto id = window.last_call_id();
    EXPECT_TRUE(pump_until([&] { return fake->dialogs.size() > before; }));
    auto& dialog = fake->dialogs.back();
    if (allow) {
      std::exchange(dialog.answer, nullptr)(*allow);
    } else {
      // Dropping the answer without calling it stands for a closed dialog; the task must still
      // reply.
      dialog.answer = nullptr;  // closed: the answer never comes
    }
    return await_reply(window, id).value_or(PageReply{false, {}, "(no reply)"});
  }
};

// The dialogs' texts, written out here rather than taken from the code's own constants.
const std::string kControlMessage =
    "While the app is open, your Norvessa can take screenshots, click, type, open apps or links, "
    "and run terminal commands as you (with access to your files). It asks first in chat before "
    "anything that sends money, buys, signs, or permanently deletes. Turn it off any time from the "
    "menu bar or tray icon; that stops any command it is running.";
const std::string kPhoneMessage =
    "When you start a call from the Norvessa app on your phone and choose this computer, your "
    "Norvessa can use it during that call, exactly as it can from a call you start here. This "
    "computer confirms every such call itself, shows \"Your phone is using this computer\" while "
    "it lasts, and asks for your OK (Face ID on the phone) before anything sensitive. Turn it off "
    "any time.";

TEST_F(ConsentTest, ControlDialogTextsAndAllow) {
  // The other fields are set so the test can show that turning on rewrites none of them.
  Settings settings;
  settings.clipboard_always = true;
  settings.allow_phone_calls = true;
  settings.phone_consent_epoch = 3;
  build(true, settings);
  auto& main = open("main");
  listen(main, kStatusEvent);
  const auto reply = answer_dialog(main, "computer_set_enabled", {{"enabled", true}}, true);
  const auto& shown = fake->dialogs.back();
  EXPECT_EQ(shown.dialog.title, "Let your Norvessa see and use this computer?");
  EXPECT_EQ(shown.dialog.message, kControlMessage);
  EXPECT_EQ(shown.dialog.kind, framework::MessageDialog::Kind::Info);
  EXPECT_EQ(shown.dialog.buttons, framework::MessageDialog::Buttons::OkCancel);
  EXPECT_EQ(shown.dialog.ok_label, "Allow");
  EXPECT_EQ(shown.dialog.cancel_label, "Cancel");
  // The dialog is parented to the main window whenever one is open.
  EXPECT_EQ(shown.parent_label, "main");

  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.value["enabled"], true);
  // Turning on writes only computerEnabled.
  const Settings saved = saved_settings();
  EXPECT_TRUE(saved.computer_enabled);
  EXPECT_TRUE(saved.clipboard_always);
  EXPECT_TRUE(saved.allow_phone_calls);
  EXPECT_EQ(saved.phone_consent_epoch, 3U);
  // The device id already in the fixture's settings is kept through the save.
  EXPECT_EQ(saved.device_id, "0123456789abcdef");
  EXPECT_TRUE(status_snapshot(*state).enabled);
  fake->pump();
  ASSERT_FALSE(events(main, kStatusEvent).empty());
  EXPECT_EQ(events(main, kStatusEvent).back()["enabled"], true);
  // The first refresh comes from the status fan-out when enabled changes; the second is the
  // switch's own.
  EXPECT_EQ(log.take(), (std::vector<std::string>{"refresh_tray", "refresh_tray"}));

  // Already on: no second question.
  const auto again = call(main, "computer_set_enabled", {{"enabled", true}});
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(fake->dialogs.size(), 1U);
}

TEST_F(ConsentTest, CancelOrClosingChangesNothing) {
  build();
  auto& main = open("main");
  // One pass refuses the dialog and one closes it; both must reply ok with enabled false.
  for (std::optional<bool> answer : {std::optional<bool>(false), std::optional<bool>()}) {
    const auto reply = answer_dialog(main, "computer_set_enabled", {{"enabled", true}}, answer);
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.value["enabled"], false);
  }
  // Neither answer writes a settings file, changes the relay or refreshes the tray.
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.json"));
  EXPECT_FALSE(status_snapshot(*state).enabled);
  EXPECT_TRUE(log.take().empty());
}

TEST_F(ConsentTest, NoMainWindowDialogHasNoParent) {
  build();
  // With only the quick-ask window open, the dialog has no parent window and no parent label.
  auto& quick = open("quick-ask");
  answer_dialog(quick, "computer_set_enabled", {{"enabled", true}}, false);
  EXPECT_EQ(fake->dialogs.back().parent_label, std::nullopt);
  EXPECT_EQ(fake->dialogs.back().dialog.parent, std::nullopt);
}

TEST_F(ConsentTest, TurningOffStoresFirstThenStopsAndPublishes) {
  Settings settings;
  settings.computer_enabled = true;
  settings.clipboard_always = true;
  settings.allow_phone_calls = true;
  settings.phone_consent_epoch = 4;
  build(true, settings);
  publish_status(*state, [](ComputerStatus& status) {
    // Gives the engine a ready status with a name and version, so the test can check that turning
    // off keeps those.
    status.engine = EngineStatus{EngineState::Ready, "agent-desktop", "2.0", std::nullopt};
  });
  CancellationToken running;
  // A running command whose last field is false; turning control off cancels it anyway.
  state->set_running(RunningCommand{running, 1, false});
  const auto restart = clone_token(state->restart);
  auto& main = open("main");
  // The settings are saved before the relay's status changes and is published.
  std::vector<bool> on_disk_when_published;
  // Each tray refresh reads the settings file, showing what was on disk at each publish.
  app->state<ShellServices>()->refresh_tray = [&](const framework::App&) {
    on_disk_when_published.push_back(saved_settings().computer_enabled);
  };
  listen(main, kStatusEvent);
  const auto reply = call(main, "computer_set_enabled", {{"enabled", false}});
  ASSERT_TRUE(reply.ok);
  // Turning off never asks.
  EXPECT_TRUE(fake->dialogs.empty());
  fake->pump();
  const auto statuses = events(main, kStatusEvent);
  // The first event changes only enabled and keeps the engine ready; the second turns the engine
  // off, keeps name and version, and has no error field.
  ASSERT_EQ(statuses.size(), 2U);
  EXPECT_EQ(statuses[0]["enabled"], false);
  EXPECT_EQ(statuses[0]["engine"]["status"], "ready");
  EXPECT_EQ(statuses[1]["engine"],
            (nrv::Json{{"status", "off"}, {"name", "agent-desktop"}, {"version", "2.0"}}));
  EXPECT_TRUE(running.is_cancelled());
  EXPECT_EQ(engine->stops.load(), 1);
  EXPECT_TRUE(restart.is_cancelled());
  // The fan-out's refresh on the change of enabled, then the switch's own.
  EXPECT_EQ(on_disk_when_published, (std::vector<bool>{false, false}));

  const Settings saved = saved_settings();
  EXPECT_FALSE(saved.computer_enabled);
  // Turning off also clears clipboard_always, leaves allow_phone_calls alone and raises the epoch
  // from 4 to 5, both on disk and in the relay state.
  EXPECT_FALSE(saved.clipboard_always);
  EXPECT_TRUE(saved.allow_phone_calls);
  EXPECT_EQ(saved.phone_consent_epoch, 5U);
  EXPECT_EQ(state->phone_consent_epoch.load(), 5U);

  // Off again: the epoch goes up once more and the engine is stopped again.
  EXPECT_TRUE(call(main, "computer_set_enabled", {{"enabled", false}}).ok);
  EXPECT_EQ(saved_settings().phone_consent_epoch, 6U);
  EXPECT_EQ(engine->stops.load(), 2);
}

// The order of one turn-off, seen from the three points where it calls out: the fan-out of the
// first publish (which refreshes the tray, enabled having changed), the engine's stop, and the
// switch's own last tray refresh.
TEST_F(ConsentTest, TurnOffSavesThenSwitchesTheRelayThenPublishesThenStops) {
  // The epoch starts at 7 and is 8 at all three points, so the save and the epoch change happen
  // before the first publish. It rises even with phone calls not allowed.
  Settings settings;
  settings.computer_enabled = true;
  settings.clipboard_always = true;
  settings.phone_consent_epoch = 7;
  build(true, settings);
  publish_status(*state, [](ComputerStatus& status) {
    status.engine = EngineStatus{EngineState::Ready, "agent-desktop", "2.0", std::nullopt};
  });
  CancellationToken running;
  state->set_running(RunningCommand{running, 1, false});
  // Cloned before the call. restart_at_stop is cloned inside the engine's stop hook, so "twice"
  // means the restart token was cancelled again after the stop.
  const CancellationToken restart_before = clone_token(state->restart);
  std::optional<CancellationToken> restart_at_stop;
  // look is called from both the tray hook and the engine's stop hook; appends to seen go through
  // the mutex.
  std::mutex mutex;
  std::vector<std::string> seen;
  auto look = [&](const std::string& where) {
    const Settings disk = saved_settings();
    // The last status the shell published, or nothing if none has been published yet.
    const auto published = shell->latest_status.copy();
    std::lock_guard lock(mutex);
    seen.push_back(fmt::format(
        "{}: saved {} {} {}, relay epoch {}, published {} {}, command {}, restarted {}", where,
        disk.computer_enabled ? "on" : "off", disk.clipboard_always ? "always" : "ask",
        disk.phone_consent_epoch, state->phone_consent_epoch.load(),
        published && published->enabled ? "on" : "off",
        published ? std::string(engine_state_text(published->engine.status)) : "none",
        running.is_cancelled() ? "stopped" : "running",
        restart_at_stop ? (restart_at_stop->is_cancelled() ? "twice" : "once")
                        : (restart_before.is_cancelled() ? "once" : "no")));
  };
  app->state<ShellServices>()->refresh_tray = [&](const framework::App&) { look("tray"); };
  engine->on_stop = [&] {
    look("engine stop");
    restart_at_stop = clone_token(state->restart);
  };
  auto& main = open("main");
  const auto reply = call(main, "computer_set_enabled", {{"enabled", false}});
  ASSERT_TRUE(reply.ok);
  // Traced: the save and the first restart come before the first publish; the engine stop cancels
  // the running command; the second restart and the engine-off publish come before the last tray
  // refresh.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "tray: saved off ask 8, relay epoch 8, published off ready, command running, "
                      "restarted once",
                      "engine stop: saved off ask 8, relay epoch 8, published off ready, command "
                      "stopped, restarted once",
                      "tray: saved off ask 8, relay epoch 8, published off off, command stopped, "
                      "restarted twice",
                  }));
  // The reply carries the final status, with the engine already off.
  EXPECT_EQ(reply.value["enabled"], false);
  EXPECT_EQ(reply.value["engine"]["status"], "off");
}

TEST_F(ConsentTest, EpochAtItsMaximumStaysThere) {
  Settings settings;
  // The epoch starts at the largest uint64_t value; each of the two turn-offs below must leave it
  // there rather than wrap to 0.
  settings.phone_consent_epoch = std::numeric_limits<std::uint64_t>::max();
  settings.allow_phone_calls = true;
  build(true, settings);
  auto& main = open("main");
  EXPECT_TRUE(call(main, "computer_set_enabled", {{"enabled", false}}).ok);
  EXPECT_EQ(saved_settings().phone_consent_epoch, std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(call(main, "computer_set_allow_phone_calls", {{"allow", false}}).ok);
  EXPECT_EQ(saved_settings().phone_consent_epoch, std::numeric_limits<std::uint64_t>::max());
}

TEST_F(ConsentTest, TurningOnResetsAnEngineInError) {
  build();
  publish_status(*state, [](ComputerStatus& status) {
    // The engine has an error status with a message; turning on should clear that error.
    status.engine = EngineStatus{EngineState::Error, "cua-driver", "1.0", "failed"};
  });
  auto& main = open("main");
  const auto reply = answer_dialog(main, "computer_set_enabled", {{"enabled", true}}, true);
  // The engine becomes off, keeping its name and version and dropping the error, without a stop
  // call.
  EXPECT_EQ(reply.value["engine"],
            (nrv::Json{{"status", "off"}, {"name", "cua-driver"}, {"version", "1.0"}}));
  EXPECT_EQ(engine->stops.load(), 0);
}

TEST_F(ConsentTest, TrayStopTurnsOffWithoutAsking) {
  Settings settings;
  settings.computer_enabled = true;
  build(true, settings);
  std::atomic<bool> done{false};
  // The tray's path runs the turn-off task directly on the executor, with no page call; the
  // completion handler sets done whether or not the task threw.
  boost::asio::co_spawn(executor, turn_control_off_task(*app),
                        [&](std::exception_ptr) { done = true; });
  ASSERT_TRUE(pump_until([&] { return done.load(); }));
  EXPECT_TRUE(fake->dialogs.empty());
  EXPECT_FALSE(saved_settings().computer_enabled);
  EXPECT_FALSE(status_snapshot(*state).enabled);
}

TEST_F(ConsentTest, PhoneCallsDialogAndWhatIsStored) {
  build();
  auto& main = open("main");
  // Refused: nothing stored.
  auto refused = answer_dialog(main, "computer_set_allow_phone_calls", {{"allow", true}}, false);
  EXPECT_EQ(refused.value["allowPhoneCalls"], false);
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.json"));
  const auto& shown = fake->dialogs.back();
  EXPECT_EQ(shown.dialog.title, "Allow calls from your phone to use this computer?");
  EXPECT_EQ(shown.dialog.message, kPhoneMessage);
  EXPECT_EQ(shown.dialog.kind, framework::MessageDialog::Kind::Info);
  EXPECT_EQ(shown.dialog.buttons, framework::MessageDialog::Buttons::OkCancel);
  EXPECT_EQ(shown.dialog.ok_label, "Allow");
  EXPECT_EQ(shown.dialog.cancel_label, "Cancel");
  EXPECT_EQ(shown.parent_label, "main");

  auto allowed = answer_dialog(main, "computer_set_allow_phone_calls", {{"allow", true}}, true);
  EXPECT_EQ(allowed.value["allowPhoneCalls"], true);
  EXPECT_TRUE(saved_settings().allow_phone_calls);
  // Allowing leaves the epoch at its default of 0 and refreshes the tray once.
  EXPECT_EQ(saved_settings().phone_consent_epoch, 0U);
  EXPECT_EQ(log.take(), std::vector<std::string>{"refresh_tray"});

  // Allowed again: no question, the epoch stored again, polling restarted.
  const auto restart = clone_token(state->restart);
  // Allowing again asks no question (still 2 dialogs) but cancels the restart token cloned just
  // before.
  EXPECT_TRUE(call(main, "computer_set_allow_phone_calls", {{"allow", true}}).ok);
  EXPECT_EQ(fake->dialogs.size(), 2U);
  EXPECT_TRUE(restart.is_cancelled());

  // Withdrawn while a phone command runs: it is cancelled; the epoch goes up once.
  CancellationToken phone;
  // A running command whose last field is true; withdrawing phone calls cancels it and raises the
  // epoch from 0 to 1.
  state->set_running(RunningCommand{phone, 3, true});
  const auto withdrawn = call(main, "computer_set_allow_phone_calls", {{"allow", false}});
  EXPECT_EQ(withdrawn.value["allowPhoneCalls"], false);
  EXPECT_TRUE(phone.is_cancelled());
  EXPECT_EQ(saved_settings().phone_consent_epoch, 1U);
  EXPECT_EQ(state->phone_consent_epoch.load(), 1U);

  // Withdrawn again: no change of epoch; a command from here goes on.
  CancellationToken local;
  // A command whose last field is false is not cancelled, and withdrawing a second time leaves the
  // epoch at 1.
  state->set_running(RunningCommand{local, 4, false});
  EXPECT_TRUE(call(main, "computer_set_allow_phone_calls", {{"allow", false}}).ok);
  EXPECT_FALSE(local.is_cancelled());
  EXPECT_EQ(saved_settings().phone_consent_epoch, 1U);
  EXPECT_FALSE(saved_settings().allow_phone_calls);
  EXPECT_EQ(fake->dialogs.size(), 2U);
}

}  // namespace
}  // namespace nrv::app::test
