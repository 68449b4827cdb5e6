// The voice call's rules on their own: the transition tables, the words, the state's JSON, the
// overlay page's snapshot and panel size, and the overlay window's navigation and permission
// answers.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "voice/overlay_rules.hpp"
#include "voice/voice_machine.hpp"

namespace nrv::app {
namespace {

using namespace voice_action;

// The source is set only off idle, because an idle state carries none. This lets expected idle
// calls equal a reset VoiceCall's state.
VoiceCall call_in(VoicePhase phase, bool ready, bool start_pending = false,
                  bool end_pending = false, std::uint8_t attempts = 0,
                  std::optional<VoiceSource> source = VoiceSource::Tray) {
  VoiceCall call;
  call.state.phase = phase;
  if (phase != VoicePhase::Idle) {
    call.state.source = source;
  }
  call.overlay_ready = ready;
  call.start_pending = start_pending;
  call.end_pending = end_pending;
  call.start_attempts = attempts;
  return call;
}

OverlaySnapshot snapshot(OverlayPhase phase) {
  OverlaySnapshot s;
  s.phase = phase;
  return s;
}

// One transition case: the call before, the action, the call expected after, the overlay effect
// and the command the page should get, if any.
struct Row {
  const char* name;
  VoiceCall before;
  VoiceAction action;
  VoiceCall after;
  OverlayEffect effect;
  std::optional<VoiceRequest> command;
};

// next_voice_call works on values only, so each row checks all three parts of its answer with no
// window involved.
void check(const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    const VoiceTransition t = next_voice_call(row.before, row.action);
    EXPECT_EQ(t.call, row.after) << row.name;
    EXPECT_EQ(t.effect, row.effect) << row.name;
    EXPECT_EQ(t.command, row.command) << row.name;
  }
}

// The error call's error and mute are expected gone after the start, since the new call is built
// from a fresh state.
TEST(VoiceTransitions, Start) {
  VoiceCall error_call = call_in(VoicePhase::Error, true);
  error_call.state.error = "mic broke";
  error_call.state.muted = true;
  // Ready calls send the start at once and count it: one attempt on a fresh start, two on a repeat
  // while opening. A repeat keeps the Tray source. A call that is not ready holds the start as
  // pending with zero attempts.
  check({
      {"idle, ready: start at once", call_in(VoicePhase::Idle, true), Start{VoiceSource::App},
       call_in(VoicePhase::Opening, true, false, false, 1, VoiceSource::App), OverlayEffect::Show,
       VoiceRequest::Start},
      {"idle, not ready: the start waits", call_in(VoicePhase::Idle, false),
       Start{VoiceSource::Tray}, call_in(VoicePhase::Opening, false, true, false, 0),
       OverlayEffect::Show, std::nullopt},
      {"error, ready: a new call, the old error gone", error_call, Start{VoiceSource::WakeWord},
       call_in(VoicePhase::Opening, true, false, false, 1, VoiceSource::WakeWord),
       OverlayEffect::Show, VoiceRequest::Start},
      {"idle with an end outstanding: cleared", call_in(VoicePhase::Idle, true, false, true),
       Start{VoiceSource::Tray}, call_in(VoicePhase::Opening, true, false, false, 1),
       OverlayEffect::Show, VoiceRequest::Start},
      {"opening, ready: once more, first source kept",
       call_in(VoicePhase::Opening, true, false, false, 1), Start{VoiceSource::App},
       call_in(VoicePhase::Opening, true, false, false, 2), OverlayEffect::Show,
       VoiceRequest::Start},
      {"opening, start pending: only the show", call_in(VoicePhase::Opening, false, true),
       Start{VoiceSource::App}, call_in(VoicePhase::Opening, false, true), OverlayEffect::Show,
       std::nullopt},
      {"connecting: only the show", call_in(VoicePhase::Connecting, true), Start{VoiceSource::App},
       call_in(VoicePhase::Connecting, true), OverlayEffect::Show, std::nullopt},
      {"live: only the show", call_in(VoicePhase::Live, true), Start{VoiceSource::App},
       call_in(VoicePhase::Live, true), OverlayEffect::Show, std::nullopt},
  });
}

// End while opening resets the attempts to 0 and leaves the end outstanding. End with a pending
// start sends nothing and leaves no outstanding end, because no start reached the page.
TEST(VoiceTransitions, EndToggleMuteReadyAndClosed) {
  check({
      {"end while idle: hide only", call_in(VoicePhase::Idle, true), End{},
       call_in(VoicePhase::Idle, true), OverlayEffect::Hide, std::nullopt},
      {"end with the start pending: nothing was started", call_in(VoicePhase::Opening, false, true),
       End{}, call_in(VoicePhase::Idle, false), OverlayEffect::Hide, std::nullopt},
      {"end while live", call_in(VoicePhase::Live, true), End{},
       call_in(VoicePhase::Idle, true, false, true), OverlayEffect::Hide, VoiceRequest::End},
      {"end while opening", call_in(VoicePhase::Opening, true, false, false, 2), End{},
       call_in(VoicePhase::Idle, true, false, true, 0), OverlayEffect::Hide, VoiceRequest::End},
      {"end from error", call_in(VoicePhase::Error, true), End{},
       call_in(VoicePhase::Idle, true, false, true), OverlayEffect::Hide, VoiceRequest::End},
      {"toggle-mute while live", call_in(VoicePhase::Live, true), ToggleMute{},
       call_in(VoicePhase::Live, true), OverlayEffect::Nothing, VoiceRequest::ToggleMute},
      {"toggle-mute while connecting: nothing at all", call_in(VoicePhase::Connecting, true),
       ToggleMute{}, call_in(VoicePhase::Connecting, true), OverlayEffect::Nothing, std::nullopt},
      {"ready with the start pending", call_in(VoicePhase::Opening, false, true), OverlayReady{},
       call_in(VoicePhase::Opening, true, false, false, 1), OverlayEffect::Nothing,
       VoiceRequest::Start},
      {"ready clears an outstanding end", call_in(VoicePhase::Idle, false, false, true),
       OverlayReady{}, call_in(VoicePhase::Idle, true), OverlayEffect::Nothing, std::nullopt},
      {"closed while live", call_in(VoicePhase::Live, true, false, false, 1), OverlayClosed{},
       VoiceCall{}, OverlayEffect::Hide, std::nullopt},
      {"closed while idle", call_in(VoicePhase::Idle, true), OverlayClosed{}, VoiceCall{},
       OverlayEffect::Nothing, std::nullopt},
  });
}

// The idle report that answers an outstanding end resets the call and drops its error. An idle
// report that arrives on its own during a live call is adopted with its error kept, loses the
// source, and hides the overlay.
TEST(VoiceTransitions, Publish) {
  OverlaySnapshot live = snapshot(OverlayPhase::Live);
  live.muted = true;
  live.caption = VoiceCaption{"agent", "hello"};
  VoiceCall live_after = call_in(VoicePhase::Live, true);
  live_after.state.muted = true;
  live_after.state.caption = VoiceCaption{"agent", "hello"};

  OverlaySnapshot idle_with_error = snapshot(OverlayPhase::Idle);
  idle_with_error.error = "gone";
  VoiceCall idle_after = call_in(VoicePhase::Idle, true);
  idle_after.state.error = "gone";

  check({
      {"end outstanding, idle report: reset", call_in(VoicePhase::Idle, true, false, true),
       Publish{idle_with_error}, call_in(VoicePhase::Idle, true), OverlayEffect::Nothing,
       std::nullopt},
      {"end outstanding, other report: ignored", call_in(VoicePhase::Idle, true, false, true),
       Publish{snapshot(OverlayPhase::Connecting)}, call_in(VoicePhase::Idle, true, false, true),
       OverlayEffect::Nothing, std::nullopt},
      {"opening, idle before any start: ignored", call_in(VoicePhase::Opening, false, true),
       Publish{snapshot(OverlayPhase::Idle)}, call_in(VoicePhase::Opening, false, true),
       OverlayEffect::Nothing, std::nullopt},
      {"opening, idle after one start: once more",
       call_in(VoicePhase::Opening, true, false, false, 1), Publish{snapshot(OverlayPhase::Idle)},
       call_in(VoicePhase::Opening, true, false, false, 2), OverlayEffect::Nothing,
       VoiceRequest::Start},
      {"opening, idle after two: give up", call_in(VoicePhase::Opening, true, false, false, 2),
       Publish{snapshot(OverlayPhase::Idle)}, call_in(VoicePhase::Idle, true), OverlayEffect::Hide,
       std::nullopt},
      {"opening, live: adopted", call_in(VoicePhase::Opening, true, false, false, 1), Publish{live},
       live_after, OverlayEffect::Nothing, std::nullopt},
      {"live, idle without an end: adopted, source gone, hidden", call_in(VoicePhase::Live, true),
       Publish{idle_with_error}, idle_after, OverlayEffect::Hide, std::nullopt},
      {"idle, idle: adopted", call_in(VoicePhase::Idle, true),
       Publish{snapshot(OverlayPhase::Idle)}, call_in(VoicePhase::Idle, true),
       OverlayEffect::Nothing, std::nullopt},
  });
}

// One ready report and 301 starts. start_attempts stops at 255 instead of wrapping, since 301
// would wrap to 45 in eight bits.
TEST(VoiceTransitions, StartCountStopsAtItsCeilingSoTheCallCanStillGiveUp) {
  VoiceCall call = next_voice_call(VoiceCall{}, OverlayReady{}).call;
  call = next_voice_call(call, Start{VoiceSource::Tray}).call;
  for (int i = 0; i < 300; ++i) {
    call = next_voice_call(call, Start{VoiceSource::Tray}).call;
  }
  EXPECT_EQ(static_cast<int>(call.start_attempts), 255);
  EXPECT_EQ(call.state.phase, VoicePhase::Opening);
  // The overlay page's idle report now ends the opening instead of being taken for "no start
  // sent yet".
  const VoiceTransition t = next_voice_call(call, Publish{snapshot(OverlayPhase::Idle)});
  EXPECT_EQ(t.call.state, VoiceState{});
  EXPECT_EQ(t.effect, OverlayEffect::Hide);
}

// Only the lower-case words are read. The object form counts only with a null value: {"start": 1}
// and a bare number are refused.
TEST(VoiceWords, ReadersAcceptTheirWordsOnly) {
  EXPECT_EQ(parse_voice_request(nrv::Json("start")), VoiceRequest::Start);
  EXPECT_EQ(parse_voice_request(nrv::Json("toggle-mute")), VoiceRequest::ToggleMute);
  EXPECT_EQ(parse_voice_request(nrv::Json{{"end", nullptr}}), VoiceRequest::End);
  EXPECT_EQ(parse_voice_request(nrv::Json("Start")).error(),
            "unknown variant `Start`, expected one of `start`, `end`, `toggle-mute`");
  EXPECT_EQ(parse_voice_request(nrv::Json("mute")).error(),
            "unknown variant `mute`, expected one of `start`, `end`, `toggle-mute`");
  EXPECT_FALSE(parse_voice_request(nrv::Json{{"start", 1}}));
  EXPECT_FALSE(parse_voice_request(nrv::Json(3)));
  EXPECT_EQ(parse_overlay_phase(nrv::Json("live")), OverlayPhase::Live);
  // "opening" is a call phase but not one the overlay page may report.
  EXPECT_EQ(parse_overlay_phase(nrv::Json("opening")).error(),
            "unknown variant `opening`, expected one of `idle`, `connecting`, `live`, `error`");
  EXPECT_EQ(parse_caption_speaker(nrv::Json("you")), "you");
  EXPECT_EQ(parse_caption_speaker(nrv::Json("assistant")).error(),
            "unknown variant `assistant`, expected `agent` or `you`");
}

// The state is written in declared key order. Absent error, caption and source are left out,
// quotes are escaped, and the wake-word source is written as "wake-word".
TEST(VoiceWords, StateJsonKeepsTheDeclaredOrderAndLeavesOutWhatIsAbsent) {
  EXPECT_EQ(voice_state_json(VoiceState{}),
            R"({"phase":"idle","muted":false,"agentSpeaking":false})");
  VoiceState full;
  full.phase = VoicePhase::Live;
  full.muted = true;
  full.agent_speaking = true;
  full.error = "a \"quoted\" error";
  full.caption = VoiceCaption{"you", "hi"};
  full.source = VoiceSource::WakeWord;
  EXPECT_EQ(voice_state_json(full),
            R"({"phase":"live","muted":true,"agentSpeaking":true,"error":"a \"quoted\" error",)"
            R"("caption":{"speaker":"you","text":"hi"},"source":"wake-word"})");
}

// A snapshot needs a readable phase or it is refused whole. Any other unusable field falls back to
// its empty value: a muted or agentSpeaking that is not true reads as false, and an unusable
// caption is dropped.
TEST(OverlaySnapshotReading, FieldsTakeTheirEmptyValueWhenUnusable) {
  const std::string long_text(400, 'x');
  std::string numbered;
  for (int i = 0; i < 400; ++i) {
    numbered += static_cast<char>('a' + i % 26);
  }
  struct Case {
    const char* name;
    nrv::Json value;
    std::optional<OverlaySnapshot> expected;
  };
  OverlaySnapshot live = snapshot(OverlayPhase::Live);
  OverlaySnapshot muted = live;
  muted.muted = true;
  muted.agent_speaking = true;
  OverlaySnapshot cut = live;
  // The 400-character error is kept to 300 characters. The caption keeps its last 280 characters,
  // hence substr(120) of the 400.
  cut.error = std::string(300, 'x');
  cut.caption = VoiceCaption{"agent", numbered.substr(120)};
  OverlaySnapshot cleaned = snapshot(OverlayPhase::Error);
  cleaned.error = "no mic here";
  const std::vector<Case> cases = {
      {"opening is no overlay phase", {{"phase", "opening"}}, std::nullopt},
      {"no phase", nrv::Json::object(), std::nullopt},
      {"an array", nrv::Json::array({"live"}), std::nullopt},
      {"a text", nrv::Json("live"), std::nullopt},
      {"phase as a one-key object", {{"phase", {{"live", nullptr}}}}, live},
      {"only true counts", {{"phase", "live"}, {"muted", "true"}, {"agentSpeaking", 1}}, live},
      {"true is true", {{"phase", "live"}, {"muted", true}, {"agentSpeaking", true}}, muted},
      {"long texts cut",
       {{"phase", "live"},
        {"error", long_text},
        {"caption", {{"speaker", "agent"}, {"text", numbered}}}},
       cut},
      {"white space made one space, blank caption dropped",
       {{"phase", "error"},
        {"error", " \t no\n\u00a0 mic  here\u3000"},
        {"caption", {{"speaker", "you"}, {"text", "  \n "}}}},
       cleaned},
      {"unknown speaker drops the caption",
       {{"phase", "live"}, {"caption", {{"speaker", "assistant"}, {"text", "hi"}}}},
       live},
      {"caption not an object", {{"phase", "live"}, {"caption", "hi"}}, live},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_overlay_snapshot(c.value), c.expected) << c.name;
  }
  // Characters, not bytes: a caption of 400 two-byte letters keeps its last 280 letters.
  std::string accented;
  for (int i = 0; i < 400; ++i) {
    accented += "\u00e9";
  }
  auto read = read_overlay_snapshot(
      {{"phase", "live"}, {"caption", {{"speaker", "you"}, {"text", accented}}}});
  ASSERT_TRUE(read && read->caption);
  EXPECT_EQ(read->caption->text.size(), 560u);
}

TEST(OverlayLayoutReading, RoundedAndKeptWithinThePanelLimits) {
  struct Case {
    double width;
    double height;
    OverlayLayout layout;
  };
  const Case cases[] = {
      {500, 10, {360, 72}},
      {100.5, 300, {101, 300}},
      {71.4, 600.5, {72, 600}},
      {-5, 99.49, {72, 99}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(overlay_layout_for(c.width, c.height), c.layout) << c.width << "x" << c.height;
  }
  EXPECT_EQ(overlay_layout_for(std::numeric_limits<double>::infinity(), 100).error(), kNotASize);
  EXPECT_EQ(overlay_layout_for(100, std::numeric_limits<double>::quiet_NaN()).error(), kNotASize);
}

// Only paths under /overlay/ on the app origin stay; the bare /overlay goes to the main window.
// The explicit default port counts as the same origin. A blob of the app origin goes to the main
// window while a foreign blob, data and about:blank stay. Plain http, other origins, other schemes
// and unreadable text are refused.
TEST(OverlayNavigationRule, OverlayPagesStayAppPagesGoToTheMainWindowOthersNowhere) {
  const Url app = Url::parse("https://app.example/dashboard").value();
  struct Case {
    const char* target;
    OverlayNavigation answer;
  };
  const Case cases[] = {
      {"https://app.example/overlay/voice", OverlayNavigation::Allow},
      {"https://app.example/overlay/voice?x=1#y", OverlayNavigation::Allow},
      {"https://app.example/overlay/x", OverlayNavigation::Allow},
      {"https://app.example/overlay", OverlayNavigation::OpenInMain},
      {"https://app.example/dashboard", OverlayNavigation::OpenInMain},
      {"https://app.example:443/dashboard/chat", OverlayNavigation::OpenInMain},
      {"blob:https://app.example/5c1f-4a", OverlayNavigation::OpenInMain},
      {"blob:https://elsewhere.example/5c1f-4a", OverlayNavigation::Allow},
      {"data:text/html,hi", OverlayNavigation::Allow},
      {"about:blank", OverlayNavigation::Allow},
      {"https://elsewhere.example/overlay/voice", OverlayNavigation::Refuse},
      {"http://app.example/overlay/voice", OverlayNavigation::Refuse},
      {"mailto:someone@example.com", OverlayNavigation::Refuse},
      {"not a url", OverlayNavigation::Refuse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(judge_overlay_navigation(c.target, app), c.answer) << c.target;
  }
}

// The microphone is granted only to a page on the app origin. A custom scheme, a foreign blob, a
// data URL or an unknown address is refused. No other kind is granted even to the overlay page.
TEST(OverlayPermissionRule, MicrophoneForTheAppOriginOnly) {
  using framework::PermissionKind;
  const Url app = Url::parse("https://app.example/dashboard").value();
  const std::optional<std::string> overlay = "https://app.example/overlay/voice";
  EXPECT_TRUE(overlay_permission_allowed(PermissionKind::Microphone, overlay, app));
  for (auto kind :
       {PermissionKind::Camera, PermissionKind::Notifications, PermissionKind::ClipboardRead,
        PermissionKind::Geolocation, PermissionKind::Other}) {
    EXPECT_FALSE(overlay_permission_allowed(kind, overlay, app)) << static_cast<int>(kind);
  }
  for (const std::optional<std::string>& page :
       {std::optional<std::string>("nrv://files.invalid/voice.html"),
        std::optional<std::string>("blob:https://elsewhere.example/1"),
        std::optional<std::string>("data:text/html,x"), std::optional<std::string>()}) {
    EXPECT_FALSE(overlay_permission_allowed(PermissionKind::Microphone, page, app))
        << page.value_or("(unreadable)");
  }
}

}  // namespace
}  // namespace nrv::app
