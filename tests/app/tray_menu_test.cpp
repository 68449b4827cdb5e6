/*
 * Checks the tray menu that tray_menu_model builds from TrayInputs, and refresh_tray, which reads
 * application state through the fixture's services, installs that menu on the tray icon and sets
 * the tooltip. Menu order is compared as id lists from ids_of, where separators show as "-", and
 * single items are fetched with item_of, which gives null for an absent id. The refresh tests set
 * voice phase, control, last action and the login query on the TrayFixture before each refresh.
 * The acting-timer tests call mark_action and then fire the captured timers by hand at chosen fake
 * times, checking the events the voice page receives and the tooltip.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.hpp"
#include "tray/tray.hpp"
#include "tray_fixture.hpp"

namespace nrv::app {
namespace {

using framework::Menu;
using framework::MenuItem;
using framework::TrayIconEvent;
using test::ids_of;
using test::item_of;
using test::TrayFixture;
using namespace std::chrono_literals;

// With default inputs (voice idle, control off, no phone call) the model has exactly ten items,
// and each is checked on kind, id, text, accelerator, enabled and checked, so any change in order
// or wording must be mirrored in the table.
TEST(TrayMenu, ControlOffIdleGivesEveryItemWithItsTextAndAccelerator) {
  const Menu menu = tray_menu_model(TrayInputs{});
  ASSERT_EQ(menu.items.size(), 10U);
  // One expected row per menu item, in menu order; separators carry an empty id and text and no
  // accelerator.
  struct Row {
    MenuItem::Kind kind;
    std::string id;
    std::string text;
    std::optional<std::string> accelerator;
    bool enabled;
    bool checked;
  };
  // The only disabled item with default inputs is the wake-word check, because nothing makes the
  // wake word available or sets it.
  const std::vector<Row> rows{
      {MenuItem::Kind::Custom, "go-home", "Home", std::nullopt, true, false},
      {MenuItem::Kind::Custom, "quick-ask", "Quick ask", "Alt+Space", true, false},
      {MenuItem::Kind::Separator, "", "", std::nullopt, true, false},
      {MenuItem::Kind::Custom, "talk", "Talk to your employee", "CommandOrControl+Shift+Space",
       true, false},
      {MenuItem::Kind::Check, "wake-word", "Listen for “Hey Employee”", std::nullopt, false, false},
      {MenuItem::Kind::Check, "open-at-login", "Open at login", std::nullopt, true, false},
      {MenuItem::Kind::Separator, "", "", std::nullopt, true, false},
      {MenuItem::Kind::Custom, "this-computer", "This computer…", std::nullopt, true, false},
      {MenuItem::Kind::Separator, "", "", std::nullopt, true, false},
      {MenuItem::Kind::Custom, "quit", "Quit Norvessa", std::nullopt, true, false},
  };
  // SCOPED_TRACE tags every failure with the item index, so a mismatch names its row.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& item = menu.items[i];
    EXPECT_EQ(item.kind, rows[i].kind);
    EXPECT_EQ(item.id, rows[i].id);
    EXPECT_EQ(item.text, rows[i].text);
    EXPECT_EQ(item.accelerator, rows[i].accelerator);
    EXPECT_EQ(item.enabled, rows[i].enabled);
    EXPECT_EQ(item.checked, rows[i].checked);
  }
}

// Each case gives inputs and the whole id sequence they must yield: control on swaps
// "this-computer" for "stop-computer", a phone call adds a "phone-call" line before it, and an
// error or live voice phase puts "end-call" where "talk" stood.
TEST(TrayMenu, ItemsFollowTheVoicePhaseControlAndPhoneCall) {
  struct Case {
    const char* name;
    TrayInputs inputs;
    std::vector<std::string> ids;
  };
  // Starts from default TrayInputs and changes only the three fields the cases vary.
  auto with = [](VoicePhase phase, bool enabled, bool phone) {
    TrayInputs in;
    in.voice_phase = phase;
    in.control_enabled = enabled;
    in.phone_call = phone;
    return in;
  };
  const std::vector<Case> cases{
      {"control on",
       with(VoicePhase::Idle, true, false),
       {"go-home", "quick-ask", "-", "talk", "wake-word", "open-at-login", "-", "stop-computer",
        "-", "quit"}},
      {"phone call",
       with(VoicePhase::Idle, true, true),
       {"go-home", "quick-ask", "-", "talk", "wake-word", "open-at-login", "-", "phone-call",
        "stop-computer", "-", "quit"}},
      {"voice error",
       with(VoicePhase::Error, false, false),
       {"go-home", "quick-ask", "-", "end-call", "wake-word", "open-at-login", "-", "this-computer",
        "-", "quit"}},
      {"voice live",
       with(VoicePhase::Live, false, false),
       {"go-home", "quick-ask", "-", "end-call", "wake-word", "open-at-login", "-", "this-computer",
        "-", "quit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Menu menu = tray_menu_model(c.inputs);
    EXPECT_EQ(ids_of(menu), c.ids);
    // Each text check runs only when that item exists in the case, since item_of returns null for
    // an absent id.
    if (const auto* end = item_of(menu, "end-call")) {
      EXPECT_EQ(end->text, "End voice call");
      EXPECT_FALSE(end->accelerator.has_value());
    }
    if (const auto* phone = item_of(menu, "phone-call")) {
      EXPECT_EQ(phone->text, "Your phone is using this computer");
      EXPECT_FALSE(phone->enabled);
    }
    if (const auto* stop = item_of(menu, "stop-computer")) {
      EXPECT_EQ(stop->text, "Stop computer control");
    }
  }
}

// Each case sets wake availability, wake status, the stored setting and the login flag, then gives
// the wake-word item's expected enabled and checked state. The second case shows an unavailable
// wake word still enabled and checked when status and setting are on; the third shows availability
// alone enables it, unchecked.
TEST(TrayMenu, WakeWordAndOpenAtLoginCheckItems) {
  struct Case {
    bool available, setting, status_enabled, login;
    bool wake_enabled, wake_checked;
  };
  const std::vector<Case> cases{
      {false, false, false, false, false, false},  // unavailable, setting off
      {false, true, true, true, true, true},       // loaded from settings as on
      {true, false, false, false, true, false},    // available
  };
  for (const auto& c : cases) {
    TrayInputs in;
    in.wake.available = c.available;
    in.wake.enabled = c.status_enabled;
    in.wake_word_setting = c.setting;
    in.open_at_login = c.login;
    const Menu menu = tray_menu_model(in);
    const auto* wake = item_of(menu, "wake-word");
    ASSERT_NE(wake, nullptr);
    EXPECT_EQ(wake->kind, MenuItem::Kind::Check);
    EXPECT_EQ(wake->enabled, c.wake_enabled);
    EXPECT_EQ(wake->checked, c.wake_checked);
    // The open-at-login check follows the login input directly, whatever the wake-word fields are.
    EXPECT_EQ(item_of(menu, "open-at-login")->checked, c.login);
  }
}

// The connecting phase already yields "end-call", and with control on plus a phone call
// "phone-call" sits before "stop-computer". The fake's autostart flag makes open-at-login checked,
// and the phone call sets the tooltip.
TEST(TrayRefresh, BuildsFromTheApplicationState) {
  // The first argument installs the tray icon; the second stores the wake-word setting as on.
  TrayFixture f(true, /*wake_word_setting=*/true);
  f.t.fake->autostart = true;
  f.phase = VoicePhase::Connecting;
  // Control enabled, with the phone using the computer.
  f.control(true, true);
  refresh_tray(*f.t.app);
  ASSERT_TRUE(f.tray().menu.has_value());
  const Menu& menu = *f.tray().menu;
  EXPECT_EQ(ids_of(menu), (std::vector<std::string>{"go-home", "quick-ask", "-", "end-call",
                                                    "wake-word", "open-at-login", "-", "phone-call",
                                                    "stop-computer", "-", "quit"}));
  // The stand-in wake-word status: never available, enabled as the stored setting says.
  EXPECT_TRUE(item_of(menu, "wake-word")->enabled);
  EXPECT_TRUE(item_of(menu, "wake-word")->checked);
  EXPECT_TRUE(item_of(menu, "open-at-login")->checked);
  EXPECT_EQ(f.tray().tooltip, "Norvessa: your phone is using this computer");
}

// With no control handle the menu is the control-off one, and an error from the login query leaves
// open-at-login unchecked instead of failing the refresh. A fresh last action changes nothing
// here, because the tooltip ignores actions while control is off.
TEST(TrayRefresh, NoControlHandleAndAFailingLoginQueryCountAsOff) {
  TrayFixture f;
  f.services->open_at_login_registered = []() -> std::expected<bool, std::string> {
    return std::unexpected(std::string("no autostart"));
  };
  f.shell->last_action.exchange(f.now);
  refresh_tray(*f.t.app);  // status is nothing: no handle yet
  const Menu& menu = *f.tray().menu;
  EXPECT_NE(item_of(menu, "this-computer"), nullptr);
  EXPECT_EQ(item_of(menu, "phone-call"), nullptr);
  EXPECT_FALSE(item_of(menu, "open-at-login")->checked);
  EXPECT_FALSE(item_of(menu, "wake-word")->enabled);
  EXPECT_EQ(f.tray().tooltip, "Norvessa");
}

// Tooltip precedence: control off gives the bare name whatever else holds, a phone call beats a
// recent action, and an action counts as recent only below 15 s of age, so 14.9 s shows the
// employee line and exactly 15.0 s falls back to the control-on line.
TEST(TrayRefresh, TooltipRules) {
  struct Case {
    const char* name;
    bool enabled, phone;
    std::optional<std::chrono::milliseconds> age;
    std::string tooltip;
  };
  const std::vector<Case> cases{
      {"off with phone and action", false, true, 1s, "Norvessa"},
      {"phone wins over action", true, true, 1s, "Norvessa: your phone is using this computer"},
      {"14.9 s", true, false, 14'900ms, "Norvessa: your employee is using this computer"},
      {"15.0 s", true, false, 15'000ms, "Norvessa: computer control is on"},
      {"no action", true, false, std::nullopt, "Norvessa: computer control is on"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrayFixture f;
    f.control(c.enabled, c.phone);
    // A case with no age records no action, so the last action stays empty.
    if (c.age) {
      f.shell->last_action.exchange(f.now - *c.age);
    }
    refresh_tray(*f.t.app);
    EXPECT_EQ(f.tray().tooltip, c.tooltip);
  }
}

// First block: with no tray icon refresh_tray returns before reading any state and logs nothing.
// Second block: when set_menu fails the previously installed menu stays, the failure is logged,
// and the tooltip is still set.
TEST(TrayRefresh, MissingIconDoesNothingAndAFailedMenuKeepsTheOldOne) {
  {
    test::LogCapture log;
    TrayFixture f(/*with_tray=*/false);
    int reads = 0;
    // Counts calls so the test can show the phase was never read.
    f.services->voice_phase = [&](Shell&) {
      ++reads;
      return VoicePhase::Idle;
    };
    refresh_tray(*f.t.app);
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(log.lines(), "");
  }
  test::LogCapture log;
  TrayFixture f;
  // This first refresh, with control off, installs the menu that must survive the later failure.
  refresh_tray(*f.t.app);
  f.control(true);
  // From here on the fake tray fails any set_menu call.
  f.tray().failing = {"set_menu"};
  refresh_tray(*f.t.app);
  EXPECT_NE(item_of(*f.tray().menu, "this-computer"), nullptr);  // the old menu stays
  EXPECT_NE(log.lines().find("tray menu: set_menu failed"), std::string::npos) << log.lines();
  // The tooltip is chosen whatever became of the menu.
  EXPECT_EQ(f.tray().tooltip, "Norvessa: computer control is on");
}

// Builds the app by hand with no TrayServices managed, so refresh_tray must use its defaults: the
// result shows voice idle, no control and open-at-login read from the autostart plugin, which the
// fake reports as on.
TEST(TrayRefresh, WithoutInstalledServicesTheDefaultsServe) {
  framework::testing::FakeApp t;
  t.build({std::make_shared<framework::AutostartPlugin>(std::vector<std::string>{}, std::nullopt)});
  nrv::test::TempDir dir;
  Settings settings;
  settings.device_id = "0123456789abcdef";
  t.app->manage(std::make_shared<Shell>(Url::parse("https://app.example.com/dashboard").value(),
                                        SettingsStore(dir / "settings.json", settings)));
  t.fake->autostart = true;
  // The icon is created under kTrayIconId, the id the menu and tooltip are read back from.
  ASSERT_TRUE(t.app->add_tray_icon(framework::TrayIconBuilder(std::string(kTrayIconId))));
  refresh_tray(*t.app);
  const auto& menu = *t.fake->tray(std::string(kTrayIconId))->menu;
  EXPECT_NE(item_of(menu, "talk"), nullptr);
  EXPECT_NE(item_of(menu, "this-computer"), nullptr);
  EXPECT_TRUE(item_of(menu, "open-at-login")->checked);
  EXPECT_EQ(t.fake->tray(std::string(kTrayIconId))->tooltip, "Norvessa");
}

// What the status fan-out does for each action of the assistant on this computer.
void mark_action(TrayFixture& f) {
  // The last action is stored before the refresh so the tooltip already shows the employee line;
  // then the acting event goes out and one timer is scheduled per action.
  f.shell->last_action.exchange(f.now);
  refresh_tray(*f.t.app);
  emit_overlay_acting(*f.t.app, true);
  spawn_acting_timer(*f.t.app);
}

// How often the voice page heard "voice-overlay://acting", with the payloads in order.
std::vector<std::string> acting_events(framework::FakeWindow& voice) {
  // A script counts once when it names the acting event; its payload counts as true if the text
  // contains "true" anywhere, otherwise false.
  std::vector<std::string> seen;
  for (const auto& script : voice.scripts()) {
    if (script.find("voice-overlay://acting") != std::string::npos) {
      seen.push_back(script.find("true") != std::string::npos ? "true" : "false");
    }
  }
  return seen;
}

// Two actions 10 s apart schedule two timers of 15.1 s. The first fires at 15.1 s, finds the
// latest action only 5.1 s old, sends nothing and keeps the tooltip; the second fires at 25.1 s,
// finds 15.1 s since the last action, sends false and resets the tooltip.
TEST(ActingTimer, ABurstKeepsTheIndicationUntilTheLastActionsTimer) {
  TrayFixture f;
  f.control(true);
  f.t.window("voice", "https://app.example.com/voice");
  auto& voice = *f.t.fake->window("voice");
  // Registers a listener on the voice page for the acting event; acting_events counts the scripts
  // delivered to it.
  const auto listen =
      voice.invoke("plugin:event|listen", {{"event", "voice-overlay://acting"}, {"handler", 1}});
  ASSERT_TRUE(listen && listen->ok) << (listen ? listen->error : "no reply");

  const auto start = f.now;
  mark_action(f);
  EXPECT_EQ(f.tray().tooltip, "Norvessa: your employee is using this computer");
  f.now = start + 10s;
  mark_action(f);
  ASSERT_EQ(f.timers.size(), 2U);
  // The delay is the 15 s recent-action window plus 100 ms, so the timer fires only after its
  // action has aged out.
  EXPECT_EQ(f.timers[0].first, 15'100ms);
  EXPECT_EQ(acting_events(voice), (std::vector<std::string>{"true", "true"}));

  f.now = start + 15'100ms;  // the first timer finds the second action 5.1 s old
  f.timers[0].second();
  EXPECT_EQ(acting_events(voice).size(), 2U);
  EXPECT_EQ(f.tray().tooltip, "Norvessa: your employee is using this computer");

  f.now = start + 25'100ms;
  f.timers[1].second();
  EXPECT_EQ(acting_events(voice), (std::vector<std::string>{"true", "true", "false"}));
  EXPECT_EQ(f.tray().tooltip, "Norvessa: computer control is on");
}

// Only a main window exists, so no acting event reaches any page, yet the timer still resets the
// tooltip.
TEST(ActingTimer, NoVoiceWindowSendsNothing) {
  TrayFixture f;
  f.control(true);
  f.t.window("main");
  mark_action(f);
  // Moves the fake clock past 15 s before firing the timer, so the one action has aged out.
  f.now += 15'100ms;
  f.timers.at(0).second();
  EXPECT_EQ(acting_events(*f.t.fake->window("main")).size(), 0U);
  EXPECT_EQ(f.tray().tooltip, "Norvessa: computer control is on");
}

// Every event but a left-button click release is ignored; f.actions records what the handler did.
TEST(TrayIcon, OnlyALeftReleaseBringsTheMainWindow) {
  using Kind = TrayIconEvent::Kind;
  using Button = TrayIconEvent::Button;
  using State = TrayIconEvent::ButtonState;
  TrayFixture f;
  const std::vector<TrayIconEvent> ignored{
      {Kind::Click, Button::Left, State::Down, {}},
      {Kind::Click, Button::Right, State::Up, {}},
      {Kind::DoubleClick, Button::Left, State::Up, {}},
      {Kind::Move, Button::Left, State::Up, {}},
  };
  for (const auto& event : ignored) {
    f.tray().play_event(event);
  }
  // None of the four ignored events led to any action.
  EXPECT_TRUE(f.actions.empty());
  f.tray().play_event({Kind::Click, Button::Left, State::Up, {}});
  EXPECT_EQ(f.actions, std::vector<std::string>{"show_main_window"});
}

}  // namespace
}  // namespace nrv::app
