// The voice call through the page bridge on the in-memory backend: the web app's requests, the
// overlay page's commands and reports, the overlay window the call shows and hides (its shapes,
// its place per monitor, click-through, a display change), the state the app's pages hear, the
// ready watchdog, the wake word, and the overlay window's navigation guard and permissions.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bridge_fixture.hpp"
#include "nrv/base/text.hpp"
#include "settings/settings_file.hpp"
#include "voice/voice_call_service.hpp"
#include "voice/wake_word.hpp"
#include "windows/voice_overlay.hpp"

namespace nrv::app::test {
namespace {

using framework::FakeWindow;
using framework::PageReply;
using namespace std::chrono_literals;

// The address the overlay window must be built at. Tests that open a window here stand in for the
// overlay page itself, so the commands reserved for it (layout, attest, publish) are accepted from
// that window.
constexpr const char* kOverlayUrl = "https://app.example/overlay/voice";
// The idle state exactly as the bridge writes it: keys in declared order, and no source key
// because an idle call has none. It is compared as raw text against the scripts run in a page, and
// parsed when compared with the key-sorted JSON from heard().
constexpr const char* kIdleState = R"({"phase":"idle","muted":false,"agentSpeaking":false})";

// Rebuilds the exact error text a command returns for an unreadable argument, backticks included,
// so reply.error can be compared whole rather than by substring.
std::string invalid(const std::string& command, const std::string& key, const std::string& why) {
  return "invalid args `" + key + "` for command `" + command + "`: " + why;
}

// How often a script run in the window holds the text.
std::size_t scripts_holding(const FakeWindow& window, const std::string& text) {
  // Counts scripts, not occurrences: a script that holds the text twice still adds one. This is
  // how the tests check that a reply or event was written with a given key order, since heard()
  // only sees parsed payloads.
  return static_cast<std::size_t>(
      std::count_if(window.scripts().begin(), window.scripts().end(),
                    [&](const std::string& script) { return script.contains(text); }));
}

// Each test starts with a main app page and a page of a foreign origin, both listening for voice
// state, so a test can check that only the main page hears it.
class VoiceCallTest : public BridgeTest {
 protected:
  // Delayed tasks are recorded instead of scheduled, so no timer ever fires by itself. A test runs
  // a watchdog or a position save by calling its task, and can check the delay it asked for.
  void SetUp() override {
    build(true);
    auto timings = std::make_shared<VoiceTimings>();
    timings->run_after = [this](std::chrono::milliseconds delay, std::function<void()> task) {
      watchdogs.push_back({delay, std::move(task)});
    };
    app->manage(timings);
    // The foreign window is opened at kForeign; the commands it sends are expected to come back
    // with kNotAllowed, or with the argument error when the arguments are bad.
    main = &open("main");
    foreign = &open("child-1", kForeign);
    listen(*main, kVoiceStateEvent);
    listen(*foreign, kVoiceStateEvent);
  }

  // Null args become an empty object, so a command with no arguments still gets a JSON object to
  // read keys from.
  PageReply call(FakeWindow& window, const std::string& command, const nrv::Json& args = {},
                 std::optional<std::string> frame = std::nullopt) {
    auto reply = window.invoke(command, args.is_null() ? nrv::Json::object() : args, frame);
    const auto id = window.last_call_id();
    // Some commands answer during invoke; the others are awaited by the id of the call just made.
    if (!reply) {
      reply = await_reply(window, id);
    }
    // A missing reply fails the test with the command's name, and yields a failed reply marked
    // "(no reply)" so the caller's checks still run.
    EXPECT_TRUE(reply.has_value()) << command;
    return reply.value_or(PageReply{false, {}, "(no reply)"});
  }

  // A copy of the shared call record, taken so it can be compared without holding it.
  VoiceCall record() { return shell->voice_call.copy(); }

  // The overlay window once the main thread has carried out the show, its page listening for
  // the overlay's commands.
  FakeWindow& overlay() {
    // The overlay is built by the main thread after the action is dispatched, so the test pumps
    // until the "voice" window exists.
    EXPECT_TRUE(pump_until([&] { return fake->window("voice") != nullptr; }));
    auto* window = fake->window("voice");
    // Listening is added only once per overlay window. A test that destroys the overlay and builds
    // another must clear listening_overlay first, or the new window's commands are never recorded.
    if (!listening_overlay) {
      listen(*window, kOverlayCommandEvent);
      listening_overlay = true;
    }
    return *window;
  }

  // The words sent to the overlay page, in order. The list is empty while no overlay window
  // exists.
  std::vector<std::string> commands() {
    std::vector<std::string> words;
    if (auto* window = fake->window("voice")) {
      for (const auto& payload : events(*window, kOverlayCommandEvent)) {
        words.push_back(payload.get<std::string>());
      }
    }
    return words;
  }

  // The states the main page heard, as written.
  std::vector<std::string> heard() {
    // dump() writes keys sorted alphabetically, not in the order the bridge wrote them. Compare
    // these against the key-sorted form; check the written order with scripts_holding.
    std::vector<std::string> states;
    for (const auto& payload : events(*main, kVoiceStateEvent)) {
      states.push_back(payload.dump());
    }
    return states;
  }

  // A call started from the tray whose overlay page has said it is ready and is showing.
  FakeWindow& ready_call() {
    // A tray start while the overlay is not ready leaves the start waiting. The ready report then
    // sends it, and the pump carries out the show it had held back.
    dispatch_voice_action(*app, voice_action::Start{VoiceSource::Tray});
    auto& window = overlay();
    EXPECT_TRUE(call(window, "voice_overlay_ready").ok);
    fake->pump();
    return window;
  }

  // The pump lets the main thread carry out whatever effect the report chose, such as a hide after
  // the call gives up.
  void publish(FakeWindow& window, const nrv::Json& snapshot) {
    EXPECT_TRUE(call(window, "voice_overlay_publish", {{"snapshot", snapshot}}).ok);
    fake->pump();
  }

  // One task handed to run_after. The ready watchdog and the overlay position saves both land in
  // the same list.
  struct Watchdog {
    std::chrono::milliseconds delay;
    std::function<void()> task;
  };
  std::vector<Watchdog> watchdogs;
  FakeWindow* main = nullptr;
  FakeWindow* foreign = nullptr;
  // True once the current overlay window is listened to. It must be reset when a new overlay
  // window replaces the old one.
  bool listening_overlay = false;
};

// Without a ready report, the start is held in start_pending, attempts stay at zero, and exactly
// one 20-second watchdog is armed.
TEST_F(VoiceCallTest, StartBeforeTheOverlayIsReadyWaitsThenTheWatchdogEndsIt) {
  dispatch_voice_action(*app, voice_action::Start{VoiceSource::Tray});
  VoiceCall expected;
  expected.state.phase = VoicePhase::Opening;
  expected.state.source = VoiceSource::Tray;
  expected.start_pending = true;
  EXPECT_EQ(record(), expected);
  // ASSERT rather than EXPECT, because later lines index watchdogs[0].
  ASSERT_EQ(watchdogs.size(), 1u);
  EXPECT_EQ(watchdogs[0].delay, 20'000ms);
  EXPECT_EQ(log.take(), std::vector<std::string>{"refresh_tray"});

  // The window is built hidden, at the overlay page, never taking the focus; the show waits.
  auto& window = overlay();
  EXPECT_EQ(window.spec().url, kOverlayUrl);
  EXPECT_EQ(window.spec().title, "Norvessa voice");
  // The overlay is never visible, focused or focusable at creation, so building it cannot steal
  // the focus from the user's window.
  EXPECT_FALSE(window.spec().visible || window.spec().focused || window.spec().focusable);
  EXPECT_TRUE(window.spec().always_on_top && window.spec().skip_taskbar);
  EXPECT_EQ(window.spec().inner_size, (framework::LogicalSize{360, 600}));
  EXPECT_FALSE(window.visible);
  // The show is parked under the call's source until the page reports ready.
  EXPECT_EQ(shell->pending_overlay_show.copy(), VoiceSource::Tray);
  EXPECT_TRUE(commands().empty());
  EXPECT_EQ(heard(),
            std::vector<std::string>{
                R"({"agentSpeaking":false,"muted":false,"phase":"opening","source":"tray"})"});
  // The same state as written into the page, in declared key order with source last.
  EXPECT_EQ(scripts_holding(*main, R"({"phase":"opening","muted":false,"agentSpeaking":false,)"
                                   R"("source":"tray"})"),
            1u);
  EXPECT_TRUE(events(*foreign, kVoiceStateEvent).empty());

  // A second start while the first waits only shows again: no second watchdog.
  dispatch_voice_action(*app, voice_action::Start{VoiceSource::App});
  // The second start is answered with a show alone, because the first is still pending. It arms no
  // new watchdog and changes neither the source nor the attempts.
  EXPECT_EQ(watchdogs.size(), 1u);

  // No ready report in time: the window goes and the idle state is heard twice (the watchdog's
  // close and the window's own destruction).
  watchdogs[0].task();
  ASSERT_TRUE(pump_until([&] { return fake->window("voice") == nullptr; }));
  fake->pump();
  EXPECT_EQ(record(), VoiceCall{});
  // Two idle scripts: one from the watchdog ending the call, one from the overlay window's
  // destruction resetting it.
  EXPECT_EQ(scripts_holding(*main, kIdleState), 2u);
  EXPECT_EQ(shell->pending_overlay_show.copy(), std::nullopt);
}

// After a ready report the watchdog has nothing to end, even though the page has published no
// phase yet. The overlay stays and the call stays Opening.
TEST_F(VoiceCallTest, WatchdogLeavesACallThatWasAnswered) {
  dispatch_voice_action(*app, voice_action::Start{VoiceSource::Tray});
  auto& window = overlay();
  ASSERT_TRUE(call(window, "voice_overlay_ready").ok);
  fake->pump();
  ASSERT_EQ(watchdogs.size(), 1u);
  watchdogs[0].task();
  fake->pump();
  EXPECT_NE(fake->window("voice"), nullptr);
  EXPECT_EQ(record().state.phase, VoicePhase::Opening);
}

TEST_F(VoiceCallTest, ReadyReportSendsTheWaitingStartAndShowsTheOverlay) {
  auto& window = ready_call();
  // The ready report sends the start held back since the tray action, so the page gets exactly one
  // start.
  EXPECT_EQ(commands(), std::vector<std::string>{"start"});
  EXPECT_TRUE(window.visible);
  // Shown without focus, matching the non-focusable spec.
  EXPECT_FALSE(window.focused);
  EXPECT_EQ(record().start_attempts, 1);
  EXPECT_EQ(shell->pending_overlay_show.copy(), std::nullopt);
}

// The first idle report after one start counts as a failed start and triggers one more, bringing
// attempts to 2. The second idle report makes the call give up: the state is reset and the overlay
// is hidden.
TEST_F(VoiceCallTest, IdleReportsWhileOpeningGetOneMoreStartThenTheCallGivesUp) {
  auto& window = ready_call();
  publish(window, {{"phase", "idle"}});
  EXPECT_EQ(commands(), (std::vector<std::string>{"start", "start"}));
  EXPECT_TRUE(window.visible);
  publish(window, {{"phase", "idle"}});
  EXPECT_EQ(commands(), (std::vector<std::string>{"start", "start"}));
  EXPECT_EQ(record().state, VoiceState{});
  EXPECT_FALSE(window.visible);
  // heard() is key-sorted, so it is compared with the key-sorted dump of the idle state rather
  // than with kIdleState's raw text.
  EXPECT_EQ(heard().back(), nrv::Json::parse(kIdleState).dump());
}

TEST_F(VoiceCallTest, LiveThenEndHidesTheLoadedOverlayAndTheNextStartGoesAtOnce) {
  auto& window = ready_call();
  // The caption appears in the written state between agentSpeaking and source, and the source is
  // still the tray that started the call.
  publish(window, {{"phase", "live"}, {"caption", {{"speaker", "agent"}, {"text", "hi"}}}});
  EXPECT_EQ(scripts_holding(*main, R"({"phase":"live","muted":false,"agentSpeaking":false,)"
                                   R"("caption":{"speaker":"agent","text":"hi"},"source":"tray"})"),
            1u);
  log.take();

  // The end request replies with the idle state at once, before the page has confirmed anything.
  // The overlay is hidden but kept, the same window object, with end_pending set.
  const auto ended = call(*main, "voice_request", {{"request", "end"}});
  ASSERT_TRUE(ended.ok) << ended.error;
  EXPECT_EQ(ended.value, nrv::Json::parse(kIdleState));
  fake->pump();
  EXPECT_EQ(commands(), (std::vector<std::string>{"start", "end"}));
  EXPECT_FALSE(window.visible);
  EXPECT_EQ(fake->window("voice"), &window);
  EXPECT_EQ(log.take(), std::vector<std::string>{"refresh_tray"});
  EXPECT_TRUE(record().end_pending);

  // Only the page's idle report counts while the end is outstanding.
  publish(window, {{"phase", "connecting"}});
  EXPECT_TRUE(record().end_pending);
  // The error in this idle report is not kept, so the state equals a fresh VoiceState.
  publish(window, {{"phase", "idle"}, {"error", "hung up"}});
  EXPECT_EQ(record().state, VoiceState{});
  EXPECT_FALSE(record().end_pending);

  // A start from a page is recorded with source "app". The overlay is still ready, so the start
  // goes out with no watchdog wait.
  const auto started = call(*main, "voice_request", {{"request", "start"}});
  ASSERT_TRUE(started.ok);
  EXPECT_EQ(started.value["source"], "app");
  fake->pump();
  EXPECT_EQ(commands(), (std::vector<std::string>{"start", "end", "start"}));
  EXPECT_TRUE(window.visible);
}

// Toggling mute while connecting sends no command, publishes no state and does no tray refresh,
// and the overlay stays shown.
TEST_F(VoiceCallTest, NothingHappensForToggleMuteWhileConnectingAndEndWhileIdleOnlyHides) {
  auto& window = ready_call();
  publish(window, {{"phase", "connecting"}});
  log.take();
  const std::size_t states = heard().size();

  ASSERT_TRUE(call(*main, "voice_request", {{"request", "toggle-mute"}}).ok);
  fake->pump();
  EXPECT_EQ(commands(), std::vector<std::string>{"start"});
  EXPECT_EQ(heard().size(), states);
  EXPECT_TRUE(log.take().empty());
  EXPECT_TRUE(window.visible);

  publish(window, {{"phase", "live"}});
  // The object form {"toggle-mute": null} is read like the plain word. The command is recorded
  // before any pump, so it is sent within the request itself.
  ASSERT_TRUE(call(*main, "voice_request", {{"request", {{"toggle-mute", nullptr}}}}).ok);
  EXPECT_EQ(commands(), (std::vector<std::string>{"start", "toggle-mute"}));

  publish(window, {{"phase", "idle"}});
  EXPECT_FALSE(window.visible);
  // The window is set visible by hand, so the test can see that an End on an idle call still hides
  // it. That End publishes no new state and does no tray refresh.
  window.visible = true;
  log.take();
  const std::size_t idle_states = heard().size();
  dispatch_voice_action(*app, voice_action::End{});
  fake->pump();
  EXPECT_FALSE(window.visible);
  EXPECT_EQ(heard().size(), idle_states);
  EXPECT_TRUE(log.take().empty());
}

// The voice_state reply is written into the page with its keys in declared order, so the raw idle
// text appears exactly once.
TEST_F(VoiceCallTest, StateRepliesKeepTheirKeyOrder) {
  const auto reply = call(*main, "voice_state");
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(scripts_holding(*main, kIdleState), 1u);
}

// The built-in voice page may publish and lay out but not attest; the main window may do none of
// the overlay commands.
TEST_F(VoiceCallTest, CommandsReadTheirArgumentsThenCheckTheirCaller) {
  auto& built_in = open("voice", kVoicePage);
  struct Case {
    const char* name;
    FakeWindow* window;
    const char* command;
    nrv::Json args;
    bool ok;
    std::string error;
  };
  // The foreign "mute" case gets the argument error, not kNotAllowed, which shows that arguments
  // are read before the caller is checked.
  const std::string request_words = "expected one of `start`, `end`, `toggle-mute`";
  const std::vector<Case> cases = {
      {"request Start",
       main,
       "voice_request",
       {{"request", "Start"}},
       false,
       invalid("voice_request", "request", "unknown variant `Start`, " + request_words)},
      {"request mute, foreign",
       foreign,
       "voice_request",
       {{"request", "mute"}},
       false,
       invalid("voice_request", "request", "unknown variant `mute`, " + request_words)},
      {"request missing", main, "voice_request", nrv::Json::object(), false,
       invalid("voice_request", "request", "missing required key")},
      {"request from a foreign page",
       foreign,
       "voice_request",
       {{"request", "end"}},
       false,
       kNotAllowed},
      {"state from a foreign page", foreign, "voice_state", {}, false, kNotAllowed},
      {"wake status from a foreign page", foreign, "wake_word_status", {}, false, kNotAllowed},
      {"wake switch without its flag",
       main,
       "wake_word_set_enabled",
       {{"enabled", "yes"}},
       false,
       invalid("wake_word_set_enabled", "enabled", "expected a boolean")},
      {"wake switch from a foreign page",
       foreign,
       "wake_word_set_enabled",
       {{"enabled", true}},
       false,
       kNotAllowed},
      {"ready from the main window", main, "voice_overlay_ready", {}, false, kNotAllowed},
      {"publish from the main window",
       main,
       "voice_overlay_publish",
       {{"snapshot", {}}},
       false,
       kNotAllowed},
      {"publish without a snapshot", &built_in, "voice_overlay_publish", nrv::Json::object(), false,
       invalid("voice_overlay_publish", "snapshot", "missing required key")},
      {"attest from the built-in page", &built_in, "voice_overlay_attest", {}, false, kNotAllowed},
      {"attest from the main window", main, "voice_overlay_attest", {}, false, kNotAllowed},
      {"layout width null",
       &built_in,
       "voice_overlay_layout",
       {{"width", nullptr}, {"height", 100}},
       false,
       invalid("voice_overlay_layout", "width", "missing required key")},
      {"layout height a text",
       &built_in,
       "voice_overlay_layout",
       {{"width", 100}, {"height", "100"}},
       false,
       invalid("voice_overlay_layout", "height", "expected a number")},
      {"layout from the main window",
       main,
       "voice_overlay_layout",
       {{"width", 100}, {"height", 100}},
       false,
       kNotAllowed},
  };
  for (const auto& c : cases) {
    const auto reply = call(*c.window, c.command, c.args);
    EXPECT_FALSE(reply.ok) << c.name;
    EXPECT_EQ(reply.error, c.error) << c.name;
  }
  // Nothing above reached the call or the panel size.
  EXPECT_EQ(record(), VoiceCall{});
  EXPECT_EQ(shell->overlay_layout.copy(), OverlayLayout{});

  // The built-in voice page may report; a report without a phase it can be in changes nothing.
  for (const nrv::Json& snapshot : {nrv::Json::object(), nrv::Json({{"phase", "opening"}}),
                                    nrv::Json::array(), nrv::Json("x")}) {
    const auto reply = call(built_in, "voice_overlay_publish", {{"snapshot", snapshot}});
    EXPECT_TRUE(reply.ok && reply.value.is_null()) << snapshot.dump();
  }
  EXPECT_EQ(record(), VoiceCall{});

  // {"start": null} reads as start.
  const auto started = call(*main, "voice_request", {{"request", {{"start", nullptr}}}});
  ASSERT_TRUE(started.ok) << started.error;
  EXPECT_EQ(started.value["phase"], "opening");
}

// The window at the overlay address may set the panel size. Worked cases: width 500 is cut to the
// 360 maximum and height 10 is raised to the 72 minimum; 100.5 rounds to 101; 208x268 is kept as
// is.
TEST_F(VoiceCallTest, LayoutIsRoundedAndKeptWithinThePanelLimits) {
  auto& window = open("voice", kOverlayUrl);
  struct Case {
    nrv::Json width;
    nrv::Json height;
    OverlayLayout layout;
  };
  const Case cases[] = {{500, 10, {360, 72}}, {100.5, 300, {101, 300}}, {208, 268, {208, 268}}};
  for (const auto& c : cases) {
    const auto reply =
        call(window, "voice_overlay_layout", {{"width", c.width}, {"height", c.height}});
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_TRUE(reply.value.is_null());
    EXPECT_EQ(shell->overlay_layout.copy(), c.layout) << c.width << "x" << c.height;
  }
}

// Attestation is refused outright with the relay's error code as the reply error, since control is
// off in these settings.
TEST_F(VoiceCallTest, AttestationFromTheOverlayPageGivesTheRelaysAnswer) {
  auto& window = open("voice", kOverlayUrl);
  // Control is off in these settings: the code comes back without a request.
  const auto reply = call(window, "voice_overlay_attest");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.error, "computer_off");
}

// The on request never turns the wake word on. The reply says enabled false with the missing-model
// error and available false, the setting stays off, and the tray is refreshed.
TEST_F(VoiceCallTest, WakeWordSwitchNeverTurnsItOnAndTellsTheAppPages) {
  listen(*main, kWakeStatusEvent);
  listen(*foreign, kWakeStatusEvent);
  auto& window = open("voice", kOverlayUrl);
  listen(window, kWakeStatusEvent);
  // The message has 62 characters but 66 bytes: its two curly quotes each take three bytes in
  // UTF-8, two more than a plain character, which adds 4.
  EXPECT_EQ(nrv::count_chars(kWakeModelMissing), 62u);
  EXPECT_EQ(kWakeModelMissing.size(), 66u);

  const std::string on_text =
      R"({"enabled":false,"phrase":"Hey Employee","custom":true,"microphone":"unknown",)"
      R"("listening":false,"error":"The \u201cHey Employee\u201d model isn't in this version of )"
      R"(the app yet.","available":false})";
  const std::string off_text =
      R"({"enabled":false,"phrase":"Hey Employee","custom":true,"microphone":"unknown",)"
      R"("listening":false,"available":false})";

  const auto on = call(*main, "wake_word_set_enabled", {{"enabled", true}});
  ASSERT_TRUE(on.ok) << on.error;
  EXPECT_EQ(on.value, nrv::Json::parse(on_text));
  EXPECT_EQ(events(*main, kWakeStatusEvent), std::vector<nrv::Json>{nrv::Json::parse(on_text)});
  // The reply and the event, each written in the declared key order.
  EXPECT_EQ(scripts_holding(*main, on_text), 2u);
  EXPECT_FALSE(saved_settings().wake_word_enabled);
  EXPECT_EQ(log.take(), std::vector<std::string>{"refresh_tray"});

  const auto off = call(*main, "wake_word_set_enabled", {{"enabled", false}});
  ASSERT_TRUE(off.ok);
  // The off status is the same object without the error key.
  EXPECT_EQ(scripts_holding(*main, off_text), 2u);
  EXPECT_EQ(log.take(), std::vector<std::string>{"refresh_tray"});
  EXPECT_EQ(call(*main, "wake_word_status").value, nrv::Json::parse(off_text));

  // Neither the foreign page nor the overlay page hears the wake status; only the main app page
  // does.
  EXPECT_TRUE(events(*foreign, kWakeStatusEvent).empty());
  EXPECT_TRUE(events(window, kWakeStatusEvent).empty());
}

// A stored true is reported as enabled until the next switch, which saves false.
TEST_F(VoiceCallTest, StoredWakeWordOnShowsUntilTheNextSwitch) {
  update_settings(shell->settings_store, [](Settings& s) { s.wake_word_enabled = true; });
  EXPECT_EQ(call(*main, "wake_word_status").value["enabled"], true);
  set_wake_word_enabled(*app, false);
  EXPECT_EQ(call(*main, "wake_word_status").value["enabled"], false);
  EXPECT_FALSE(saved_settings().wake_word_enabled);
}

// Overlay paths and data URLs stay in the overlay, and another origin is refused. None of them
// touches the main window or closes the overlay.
TEST_F(VoiceCallTest, OverlayNavigationStaysOnOverlayPagesAndSendsAppPagesToTheMainWindow) {
  auto& window = ready_call();
  log.take();
  EXPECT_TRUE(window.play_navigation("https://app.example/overlay/x"));
  EXPECT_TRUE(window.play_navigation("data:text/html,hi"));
  EXPECT_FALSE(window.play_navigation("https://elsewhere.example/"));
  fake->pump();
  EXPECT_TRUE(log.take().empty());
  EXPECT_NE(fake->window("voice"), nullptr);

  // An app page is refused in the overlay and shown in the main window instead. The overlay is
  // destroyed, which resets the call to idle.
  EXPECT_FALSE(window.play_navigation("https://app.example/dashboard"));
  ASSERT_TRUE(pump_until([&] { return fake->window("voice") == nullptr; }));
  fake->pump();
  const auto calls = log.take();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0], "show_main_at https://app.example/dashboard");
  EXPECT_EQ(record(), VoiceCall{});
  EXPECT_EQ(heard().back(), nrv::Json::parse(kIdleState).dump());
}

// The microphone is granted while the page is at the overlay address. Every other permission is
// refused.
TEST_F(VoiceCallTest, OverlayPageGetsTheMicrophoneAndNothingElse) {
  dispatch_voice_action(*app, voice_action::Start{VoiceSource::Tray});
  auto& window = overlay();
  using framework::PermissionKind;
  EXPECT_TRUE(window.play_permission_request(PermissionKind::Microphone));
  for (auto kind : {PermissionKind::Camera, PermissionKind::Notifications,
                    PermissionKind::ClipboardRead, PermissionKind::Other}) {
    EXPECT_FALSE(window.play_permission_request(kind)) << static_cast<int>(kind);
  }
  // The answer follows the page's current address: the same microphone request is refused once the
  // window shows the built-in voice page.
  window.current_url = kVoicePage;
  EXPECT_FALSE(window.play_permission_request(PermissionKind::Microphone));
}

// The window is clipped to the default panel and lets every click through while hidden.
TEST_F(VoiceCallTest, OverlayIsClippedWhenBuiltAndAgainWhenThePageChangesItsPanel) {
  dispatch_voice_action(*app, voice_action::Start{VoiceSource::Tray});
  auto& window = overlay();
  // Built hidden: clipped to the initial panel, every click going below.
  EXPECT_FALSE(window.visible);
  EXPECT_EQ(window.shape, overlay_drawn_shape(OverlayLayout{}));
  EXPECT_EQ(window.input_shape, overlay_input_shape(OverlayLayout{}));
  EXPECT_TRUE(window.ignore_cursor_events);

  // A new panel size re-clips the window as it is, without showing it.
  const OverlayLayout changed{300, 400};
  // A layout change re-clips the window without showing it.
  ASSERT_TRUE(call(window, "voice_overlay_layout", {{"width", 300}, {"height", 400}}).ok);
  fake->pump();
  EXPECT_FALSE(window.visible);
  EXPECT_EQ(window.shape, overlay_drawn_shape(changed));
  EXPECT_EQ(window.input_shape, overlay_input_shape(changed));

  // Shown: the panel's inner part takes the clicks.
  ASSERT_TRUE(call(window, "voice_overlay_ready").ok);
  fake->pump();
  EXPECT_TRUE(window.visible);
  EXPECT_FALSE(window.ignore_cursor_events);
  EXPECT_EQ(window.input_shape, overlay_input_shape(changed));
  // Setting 208x268 restores the default layout's shapes.
  ASSERT_TRUE(call(window, "voice_overlay_layout", {{"width", 208}, {"height", 268}}).ok);
  fake->pump();
  EXPECT_EQ(window.shape, overlay_drawn_shape(OverlayLayout{}));
  EXPECT_EQ(window.input_shape, overlay_input_shape(OverlayLayout{}));
}

// Monitors sit side by side at y 0 and scale 1, with a work area as wide as the monitor but
// work_height tall, leaving a strip free at the bottom.
framework::Monitor monitor_at(std::string name, std::int32_t x, std::uint32_t width,
                              std::uint32_t height, std::uint32_t work_height) {
  framework::Monitor monitor;
  monitor.name = std::move(name);
  monitor.position = {x, 0};
  monitor.size = {width, height};
  monitor.work_area_position = {x, 0};
  monitor.work_area_size = {width, work_height};
  monitor.scale_factor = 1.0;
  return monitor;
}

// A tray or wake-word start opens on the pointer's monitor, an app start on the main window's.
// With the 360x600 panel, the pointer case gives 1920+1280-360-16 = 2824 and 984-600-16 = 368, a
// 16-pixel gap from the work area's bottom-right corner. The main window's centre (700, 500) is on
// DP-1, giving 1920-376 = 1544 and 1040-616 = 424.
TEST_F(VoiceCallTest, OverlayOpensOnTheMonitorTheCallsSourcePicks) {
  // The main window's centre is on the left monitor, the pointer on the right one.
  fake->monitors = {monitor_at("DP-1", 0, 1920, 1080, 1040),
                    monitor_at("HDMI-1", 1920, 1280, 1024, 984)};
  main->position = {100, 100};
  main->inner = {1200, 800};
  fake->cursor = {2500, 300};
  struct Case {
    const char* name;
    VoiceSource source;
    std::optional<Point> saved_right;
    framework::PhysicalPosition expected;
  };
  const std::vector<Case> cases{
      {"tray: the pointer's monitor", VoiceSource::Tray, {}, {2824, 368}},
      {"app: the main window's monitor", VoiceSource::App, {}, {1544, 424}},
      {"wake word: the pointer's monitor", VoiceSource::WakeWord, {}, {2824, 368}},
      {"tray: the place saved for that monitor", VoiceSource::Tray, Point{2000, 100}, {2000, 100}},
      {"a saved place far off is pulled inside",
       VoiceSource::Tray,
       Point{9000, -9000},
       {2900, -316}},
  };
  for (const auto& c : cases) {
    // Only HDMI-1 ever gets a saved place, so it applies only when the chosen monitor is HDMI-1.
    update_settings(shell->settings_store, [&](Settings& settings) {
      settings.voice_positions.clear();
      if (c.saved_right) {
        settings.voice_positions["HDMI-1"] = *c.saved_right;
      }
    });
    dispatch_voice_action(*app, voice_action::Start{c.source});
    auto& window = overlay();
    // Only the first case needs a ready report. Later cases reuse the same overlay, which End hid
    // but kept, so its start goes out at once.
    if (!record().overlay_ready) {
      ASSERT_TRUE(call(window, "voice_overlay_ready").ok);
    }
    fake->pump();
    EXPECT_TRUE(window.visible) << c.name;
    EXPECT_EQ(window.position, c.expected) << c.name;

    // Shown again while visible (another start, the pointer elsewhere): it stays where it is.
    fake->cursor = {400, 300};
    // Calls are counted from this mark, so only those made by the repeated start are checked.
    const auto mark = fake->calls().size();
    dispatch_voice_action(*app, voice_action::Start{VoiceSource::Tray});
    fake->pump();
    const auto calls = fake->calls();
    EXPECT_EQ(std::count_if(calls.begin() + static_cast<std::ptrdiff_t>(mark), calls.end(),
                            [](const std::string& made) {
                              return made == "voice show" || made.starts_with("voice set_position");
                            }),
              0)
        << c.name;
    EXPECT_EQ(window.position, c.expected) << c.name;
    // The pointer goes back to the right monitor for the next case.
    fake->cursor = {2500, 300};

    dispatch_voice_action(*app, voice_action::End{});
    fake->pump();
    EXPECT_FALSE(window.visible) << c.name;
  }
}

// Each move hands a save to run_after with kOverlayPositionSaveDelay. A task that is no longer the
// newest saves nothing, which is why the first run leaves the positions empty.
TEST_F(VoiceCallTest, MovingTheOverlaySavesItsPlaceThroughTheCallsDelayedRunner) {
  fake->monitors = {monitor_at("DP-1", 0, 1920, 1080, 1040),
                    monitor_at("HDMI-1", 1920, 1280, 1024, 984)};
  auto& window = ready_call();
  const std::size_t before = watchdogs.size();
  window.play_move({2000, 100});
  window.play_move({2100, 200});
  ASSERT_EQ(watchdogs.size(), before + 2);
  EXPECT_EQ(watchdogs.back().delay, kOverlayPositionSaveDelay);
  // Only the newest move of the burst saves, under the key of the monitor holding the panel.
  watchdogs[before].task();
  EXPECT_TRUE(settings_snapshot(shell->settings_store).voice_positions.empty());
  watchdogs.back().task();
  // The key is HDMI-1 because x 2100 lies in that monitor (x from 1920).
  EXPECT_EQ(saved_settings().voice_positions,
            (std::map<std::string, Point>{{"HDMI-1", Point{2100, 200}}}));
}

TEST_F(VoiceCallTest, HidingLetsClicksThroughAndDestroysAnOverlayMadeStaleByADisplayChange) {
  framework::WindowEvent display_changed;
  display_changed.kind = framework::WindowEvent::Kind::DisplayChanged;

  // Hiding makes the window let clicks through but keeps it, so the next start can reuse it.
  auto& window = ready_call();
  EXPECT_FALSE(window.ignore_cursor_events);
  dispatch_voice_action(*app, voice_action::End{});
  fake->pump();
  EXPECT_FALSE(window.visible);
  EXPECT_TRUE(window.ignore_cursor_events);
  EXPECT_EQ(fake->window("voice"), &window);

  // A display change during the call keeps the overlay but marks it stale: the hide at the
  // call's end destroys it, and the next call builds a new one.
  dispatch_voice_action(*app, voice_action::Start{VoiceSource::Tray});
  fake->pump();
  ASSERT_TRUE(window.visible);
  // A display change during a visible call only sets overlay_stale; the window stays open and
  // shown.
  window.play_window_event(display_changed);
  fake->pump();
  EXPECT_TRUE(shell->overlay_stale.load());
  EXPECT_EQ(fake->window("voice"), &window);
  EXPECT_TRUE(window.visible);
  // Ending the call with the overlay stale destroys the window instead of hiding it, then clears
  // the flag and resets the call.
  dispatch_voice_action(*app, voice_action::End{});
  ASSERT_TRUE(pump_until([&] { return fake->window("voice") == nullptr; }));
  fake->pump();
  EXPECT_FALSE(shell->overlay_stale.load());
  EXPECT_EQ(record(), VoiceCall{});

  // With no call on, a display change destroys the hidden overlay at once.
  listening_overlay = false;
  auto& next = ready_call();
  dispatch_voice_action(*app, voice_action::End{});
  fake->pump();
  ASSERT_FALSE(next.visible);
  // While hidden with no call on, a display change destroys the overlay at once and never leaves
  // the stale flag set.
  next.play_window_event(display_changed);
  ASSERT_TRUE(pump_until([&] { return fake->window("voice") == nullptr; }));
  EXPECT_FALSE(shell->overlay_stale.load());
}

}  // namespace
}  // namespace nrv::app::test
