/*
 * Tests the host that answers the page bridge. It first covers three pure helpers: cookie header
 * text, session token shape and the mapping from clipboard button to answer. It then drives
 * AppHost on the in-memory backend. Answer collects a callback's value under a mutex and counts
 * deliveries, so a test can check that exactly one answer arrived even when it came from another
 * thread. Session tokens go out as a request id emitted to the main window and complete when the
 * page invokes computer_session with that id, or end with none after session_wait. Clipboard
 * questions go through a dialog hook or the framework dialog, and status fan-out is checked per
 * window, per tray refresh and per notification.
 */
#include "bridge/app_host.hpp"

#include <gtest/gtest.h>

#include "bridge/status_json.hpp"
#include "bridge_fixture.hpp"

namespace nrv::app::test {
namespace {

using framework::Cookie;

// Collects one host answer that may come from another thread.
template <class T>
struct Answer {
  std::mutex mutex;
  std::optional<T> value;
  // Counting deliveries lets tests assert the callback ran once, which the stored value alone
  // could not show.
  int count = 0;
  // The lambda captures `this`, so the Answer must outlive any host callback still pending; each
  // test keeps it on the stack until the answer is checked.
  auto callback() {
    return [this](T given) {
      std::lock_guard lock(mutex);
      value = std::move(given);
      ++count;
    };
  }
  // Reads under the same lock as the callback, so pump_until can poll it while another thread
  // delivers.
  bool ready() {
    std::lock_guard lock(mutex);
    return count > 0;
  }
};

TEST(CookieHeader, NameEqualsValueJoinedBySemicolonSpace) {
  // The value is kept verbatim: an empty value still gets its '=', and a value containing '=' is
  // not split. An empty list gives nullopt rather than an empty string.
  EXPECT_EQ(cookie_header_text({Cookie{"a", "1"}, Cookie{"b", ""}}), "a=1; b=");
  EXPECT_EQ(cookie_header_text({Cookie{"session", "x=y"}}), "session=x=y");
  EXPECT_EQ(cookie_header_text({}), std::nullopt);
}

TEST(SessionTokenShape, AcceptsExactlyThreeNonEmptyPartsOfAllowedCharacters) {
  // 8,188 'a's plus ".b.c" is exactly 8,192 bytes, the longest token accepted; one more 'a' makes
  // 8,193 and is refused.
  const std::string part(8'192 - 4, 'a');
  const std::pair<std::string, bool> cases[] = {
      {"aa.bb.cc", true},      {"A-z_0.9-_.x", true},  {part + ".b.c", true},  // 8,192 bytes
      {part + "a.b.c", false},                                                 // 8,193 bytes
      {"aa.bb", false},        {"aa.bb.cc.dd", false}, {"aa..cc", false},
      {".bb.cc", false},       {"aa.bb.", false},      {"aa.bb.cc=", false},
      {"aa.b b.cc", false},    {"aa.bé.cc", false},    {"", false},
  };
  for (const auto& [token, accepted] : cases) {
    // Only the first 40 characters go into a failure message, so the long cases stay readable.
    EXPECT_EQ(is_session_token(token), accepted) << token.substr(0, 40);
  }
}

TEST(ClipboardButtons, LabelsAndGenericAnswers) {
  // Labels match exactly and case-sensitively, so "allow once" in lower case is Denied. Any text
  // not listed, and a closed dialog (nullopt), also give Denied.
  const std::pair<ClipboardButton, ClipboardAnswer> cases[] = {
      {"Allow once", ClipboardAnswer::AllowedOnce},
      {"yes", ClipboardAnswer::AllowedOnce},
      {"Always allow", ClipboardAnswer::AlwaysAllowed},
      {"no", ClipboardAnswer::AlwaysAllowed},
      {"Don't allow", ClipboardAnswer::Denied},
      {"ok", ClipboardAnswer::Denied},
      {"cancel", ClipboardAnswer::Denied},
      {"allow once", ClipboardAnswer::Denied},
      {std::nullopt, ClipboardAnswer::Denied},
  };
  for (const auto& [button, answer] : cases) {
    // A closed dialog has no label, so "(closed)" names it in the failure message.
    EXPECT_EQ(clipboard_answer_for(button), answer) << button.value_or("(closed)");
  }
}

using HostTest = BridgeTest;

TEST_F(HostTest, PermissionsAlwaysGrantedAndNoCloudToken) {
  build();
  // Both permission flags are reported as granted without asking the system.
  EXPECT_EQ(host->check_permissions(), (HostPermissions{true, true}));
  Answer<std::optional<std::string>> cloud;
  host->cloud_token(cloud.callback());
  // Checked without pumping: cloud_token answers synchronously.
  ASSERT_TRUE(cloud.ready());
  EXPECT_EQ(*cloud.value, std::nullopt);
}

TEST_F(HostTest, CookieHeaderReadsTheMainWindowsCookiesForTheAppUrl) {
  build();
  Answer<std::optional<std::string>> none;
  host->cookie_header(none.callback());
  // cookie_header answers through the event loop, so each call pumps until its answer arrives.
  ASSERT_TRUE(pump_until([&] { return none.ready(); }));
  EXPECT_EQ(*none.value, std::nullopt);  // no main window

  auto& main = open("main");
  Answer<std::optional<std::string>> empty;
  host->cookie_header(empty.callback());
  ASSERT_TRUE(pump_until([&] { return empty.ready(); }));
  EXPECT_EQ(*empty.value, std::nullopt);  // no cookies

  main.cookies = {Cookie{"a", "1"}, Cookie{"b", ""}};
  Answer<std::optional<std::string>> two;
  host->cookie_header(two.callback());
  ASSERT_TRUE(pump_until([&] { return two.ready(); }));
  EXPECT_EQ(*two.value, "a=1; b=");

  // With the cookie read failing, the test only pins that the callback still fires, and only once;
  // the value is not asserted.
  main.failing.insert("cookies_for_url");
  Answer<std::optional<std::string>> failed;
  host->cookie_header(failed.callback());
  ASSERT_TRUE(pump_until([&] { return failed.ready(); }));
  EXPECT_EQ(failed.count, 1);
}

TEST_F(HostTest, SessionTokenWithoutMainWindowAnswersAtOnceAndTakesNoId) {
  build();
  Answer<std::optional<std::string>> none;
  // With no main window, the answer comes at once. The first id seen after opening a window is 1,
  // which shows this call used no id.
  host->session_token(none.callback());
  ASSERT_TRUE(none.ready());
  EXPECT_EQ(*none.value, std::nullopt);

  auto& main = open("main");
  listen(main, kSessionRequestEvent);
  Answer<std::optional<std::string>> first;
  host->session_token(first.callback());
  // The request event's payload is the bare request id.
  EXPECT_EQ(events(main, kSessionRequestEvent), std::vector<nrv::Json>{nrv::Json(1)});
  // The pending request is kept in shell->session_requests under its id until it is answered or
  // times out.
  ASSERT_TRUE(shell->session_requests.lock()->contains(1));
  // The reply to the page is ok with a null value. The matching callback runs before invoke
  // returns, and the entry is removed.
  auto reply = main.invoke("computer_session", {{"requestId", 1}, {"token", "aa.bb.cc"}});
  ASSERT_TRUE(reply && reply->ok);
  EXPECT_EQ(reply->value, nullptr);
  ASSERT_TRUE(first.ready());
  EXPECT_EQ(*first.value, "aa.bb.cc");
  EXPECT_TRUE(shell->session_requests.lock()->empty());
}

TEST_F(HostTest, UnansweredRequestEndsWithNoneAndItsIdFindsNothingLater) {
  // A short wait lets the time-out fire within pump_until's bound; it is read when build() makes
  // the host.
  session_wait = std::chrono::milliseconds(40);
  build();
  auto& main = open("main");
  listen(main, kSessionRequestEvent);
  Answer<std::optional<std::string>> silent;
  host->session_token(silent.callback());
  ASSERT_TRUE(pump_until([&] { return silent.ready(); }));
  EXPECT_EQ(*silent.value, std::nullopt);
  EXPECT_TRUE(shell->session_requests.lock()->empty());
  // A reply for an id that has timed out still returns ok to the page, but it finds no entry, so
  // the callback is not called a second time.
  auto late = main.invoke("computer_session", {{"requestId", 1}, {"token", "aa.bb.cc"}});
  ASSERT_TRUE(late && late->ok);
  EXPECT_EQ(silent.count, 1);

  // Ids go on from the last one used, also after a time-out.
  Answer<std::optional<std::string>> next;
  host->session_token(next.callback());
  // events() reads every script the window has received, so both ids appear in order.
  EXPECT_EQ(events(main, kSessionRequestEvent),
            (std::vector<nrv::Json>{nrv::Json(1), nrv::Json(2)}));
  // Waits for the second request to time out too, so no timer is left running past the test.
  ASSERT_TRUE(pump_until([&] { return next.ready(); }));
}

TEST_F(HostTest, TwoPendingRequestsAreKeptApartById) {
  // 300 ms leaves room to answer the second request before the first one times out.
  session_wait = std::chrono::milliseconds(300);
  build();
  auto& main = open("main");
  Answer<std::optional<std::string>> first;
  Answer<std::optional<std::string>> second;
  host->session_token(first.callback());
  host->session_token(second.callback());
  // A rejected token leaves the entry in place.
  EXPECT_TRUE(main.invoke("computer_session", {{"requestId", 2}, {"token", "a.b"}})->ok);
  EXPECT_FALSE(second.ready());
  EXPECT_TRUE(main.invoke("computer_session", {{"requestId", 2}, {"token", "x.y.z"}})->ok);
  ASSERT_TRUE(second.ready());
  EXPECT_EQ(*second.value, "x.y.z");
  // Answering id 2 leaves id 1 pending; it later ends with none through its own time-out.
  EXPECT_FALSE(first.ready());
  ASSERT_TRUE(pump_until([&] { return first.ready(); }));
  EXPECT_EQ(*first.value, std::nullopt);
}

TEST_F(HostTest, OpenLinkHandsTheAddressToTheSystem) {
  build();
  // The text goes to the fake opener, which records it unchanged.
  EXPECT_TRUE(host->reveal_path("https://example.com/a?b=c").has_value());
  EXPECT_EQ(fake->opened_urls, std::vector<std::string>{"https://example.com/a?b=c"});
  fake->failing_open = "no handler";
  // With the opener failing, its error text comes back verbatim as the error.
  EXPECT_EQ(host->reveal_path("https://example.com/").error(), "no handler");
}

// ---- clipboard ----

class ClipboardTest : public BridgeTest {
 protected:
  ClipboardTest() {
    // The recorded dialog notes the parent window label, or "(none)" without one, and queues the
    // answer callback. The test then decides when, and with which button, each dialog answers.
    clipboard_dialog = [this](const framework::App&, std::optional<std::string> parent,
                              std::function<void(ClipboardButton)> answer) {
      std::lock_guard lock(mutex);
      parents.push_back(parent.value_or("(none)"));
      pending.push_back(std::move(answer));
    };
  }
  std::function<void(ClipboardButton)> take_dialog() {
    std::lock_guard lock(mutex);
    // Requires at least one queued dialog. It takes the oldest one, so dialogs are answered in the
    // order they were asked.
    auto answer = std::move(pending.front());
    pending.erase(pending.begin());
    return answer;
  }
  std::mutex mutex;
  std::vector<std::string> parents;
  std::vector<std::function<void(ClipboardButton)>> pending;
};

TEST_F(ClipboardTest, AnswersAndWhatTheSettingsFileHolds) {
  build();
  open("main");
  const std::pair<ClipboardButton, ClipboardAnswer> cases[] = {
      {"Allow once", ClipboardAnswer::AllowedOnce},
      {"Don't allow", ClipboardAnswer::Denied},
      {std::nullopt, ClipboardAnswer::Denied},
  };
  for (const auto& [button, expected] : cases) {
    Answer<ClipboardAnswer> answer;
    host->ask_clipboard_read(CancellationToken{}, answer.callback());
    EXPECT_FALSE(answer.ready());
    take_dialog()(button);
    ASSERT_TRUE(answer.ready());
    EXPECT_EQ(*answer.value, expected);
    // Once-only and denied answers change nothing: clipboard_always stays false and no settings
    // file is written.
    EXPECT_FALSE(settings_snapshot(shell->settings_store).clipboard_always);
    EXPECT_FALSE(std::filesystem::exists(dir / "settings.json"));  // nothing written
  }
  // All three dialogs were parented to the main window.
  EXPECT_EQ(parents, (std::vector<std::string>(3, "main")));

  Answer<ClipboardAnswer> always;
  host->ask_clipboard_read(CancellationToken{}, always.callback());
  take_dialog()("Always allow");
  EXPECT_EQ(*always.value, ClipboardAnswer::AlwaysAllowed);
  // Only "Always allow" is written to settings.json.
  EXPECT_TRUE(saved_settings().clipboard_always);

  // Now without a question, even with a withdrawn token.
  CancellationToken fired;
  fired.cancel();
  Answer<ClipboardAnswer> again;
  // Once always-allowed, the answer is synchronous: no dialog is queued and the cancelled token is
  // ignored.
  host->ask_clipboard_read(fired, again.callback());
  EXPECT_EQ(*again.value, ClipboardAnswer::AlwaysAllowed);
  EXPECT_TRUE(pending.empty());
}

TEST_F(ClipboardTest, AWithdrawnQuestionIsDeniedAndALateClickStoresNothing) {
  build();
  CancellationToken cancel;
  Answer<ClipboardAnswer> answer;
  host->ask_clipboard_read(cancel, answer.callback());
  // With no window open, the dialog has no parent.
  EXPECT_EQ(parents, std::vector<std::string>{"(none)"});
  cancel.cancel();
  ASSERT_TRUE(answer.ready());
  EXPECT_EQ(*answer.value, ClipboardAnswer::Denied);
  // The click comes after cancellation has already answered Denied. The late "Always allow"
  // neither calls back again nor saves the setting.
  take_dialog()("Always allow");
  EXPECT_EQ(answer.count, 1);
  EXPECT_FALSE(settings_snapshot(shell->settings_store).clipboard_always);

  // Already withdrawn: the dialog still shows, the answer is Denied at once.
  Answer<ClipboardAnswer> late;
  host->ask_clipboard_read(cancel, late.callback());
  // The first dialog was taken above, so the single queued dialog is this new one.
  EXPECT_EQ(pending.size(), 1U);
  ASSERT_TRUE(late.ready());
  EXPECT_EQ(*late.value, ClipboardAnswer::Denied);
}

TEST_F(ClipboardTest, ADialogThatNeverAnswersRefuses) {
  build();
  Answer<ClipboardAnswer> answer;
  host->ask_clipboard_read(CancellationToken{}, answer.callback());
  // Destroying the queued answer handler without calling it makes the host answer Denied.
  pending.clear();
  ASSERT_TRUE(answer.ready());
  EXPECT_EQ(*answer.value, ClipboardAnswer::Denied);
}

TEST_F(HostTest, FrameworkClipboardDialogOffersThreeButtonsAndClosingRefuses) {
  // No clipboard_dialog is set, so the host uses the framework dialog plugin, whose buttons are
  // picked by index: 0, 1 or 2.
  build();
  open("main");
  // Always allow last: it is remembered, and later questions are not shown.
  const std::pair<framework::DialogChoice, ClipboardAnswer> cases[] = {
      {0, ClipboardAnswer::AllowedOnce},
      {2, ClipboardAnswer::Denied},
      {std::nullopt, ClipboardAnswer::Denied},  // closed or Escape
      {1, ClipboardAnswer::AlwaysAllowed},
  };
  for (const auto& [choice, expected] : cases) {
    // Clearing first makes front() this round's dialog.
    fake->dialogs.clear();
    Answer<ClipboardAnswer> answer;
    host->ask_clipboard_read(CancellationToken{}, answer.callback());
    ASSERT_TRUE(pump_until([&] { return !fake->dialogs.empty(); }));
    const auto& shown = fake->dialogs.front();
    EXPECT_EQ(shown.dialog.title, "Let your Norvessa read your clipboard?");
    EXPECT_EQ(shown.dialog.message,
              "The clipboard can hold passwords or codes copied from anywhere. You can withdraw "
              "\"Always allow\" by turning computer control off and on again.");
    // The byte length pins the exact text, including the escaped quotes.
    EXPECT_EQ(shown.dialog.message.size(), 141U);
    EXPECT_EQ(shown.dialog.kind, framework::MessageDialog::Kind::Info);
    EXPECT_EQ(shown.buttons,
              (std::vector<std::string>{"Allow once", "Always allow", "Don't allow"}));
    EXPECT_EQ(shown.parent_label, "main");
    ASSERT_TRUE(shown.choose);
    EXPECT_FALSE(answer.ready());
    shown.choose(choice);
    ASSERT_TRUE(answer.ready());
    EXPECT_EQ(*answer.value, expected) << choice.value_or(99);
    // The setting turns on only in the AlwaysAllowed round; after that, no dialog would show and
    // the wait at the top of the loop would fail.
    EXPECT_EQ(settings_snapshot(shell->settings_store).clipboard_always,
              expected == ClipboardAnswer::AlwaysAllowed);
  }
  EXPECT_TRUE(saved_settings().clipboard_always);
}

// ---- status fan-out ----

class FanOutTest : public BridgeTest {
 protected:
  // Opens "main" and "quick-ask" on the app origin, "voice" also on the app origin, and a window
  // on the foreign origin. It listens for the status event in all four, so a missing event is a
  // real exclusion.
  void SetUp() override {
    build();
    main = &open("main");
    quick = &open("quick-ask");
    voice = &open("voice");
    foreign = &open("child-1", kForeign);
    for (auto* window : {main, quick, voice, foreign}) {
      listen(*window, kStatusEvent);
    }
  }
  // Drains the fake's notifications as "title | body" lines, so each check sees only what arrived
  // since the last call.
  std::vector<std::string> notifications() {
    std::vector<std::string> out;
    for (const auto& note : fake->notifications) {
      out.push_back(note.title + " | " + note.body);
    }
    fake->notifications.clear();
    return out;
  }
  framework::FakeWindow* main = nullptr;
  framework::FakeWindow* quick = nullptr;
  framework::FakeWindow* voice = nullptr;
  framework::FakeWindow* foreign = nullptr;
};

const std::string kPhoneNote =
    "Your phone is using this computer | A call you started on your phone can use this computer "
    "until it ends. Stop it any time from the tray icon.";
const std::string kControlNote =
    "Your Norvessa can use this computer | Computer control is on. Stop it any time from the tray "
    "icon.";

TEST_F(FanOutTest, EmitsToAppOriginWindowsExceptTheOverlay) {
  ComputerStatus status;
  // A default status has control off and the link starting, as the prefix check below shows.
  fan_out_status(*app, status);
  fake->pump();
  // The page's script carries the status as the event form writes it: keys in declared order.
  const std::string text = computer_status_event_text(status);
  ASSERT_TRUE(text.starts_with("{\"enabled\":false,\"link\":\"starting\","));
  const auto& scripts = main->scripts();
  // Exactly one script in main carries the payload text byte for byte, so the key order of the
  // event form reaches the page unchanged.
  EXPECT_EQ(std::count_if(scripts.begin(), scripts.end(),
                          [&](const std::string& script) {
                            return script.ends_with(",\"payload\":" + text + "})");
                          }),
            1);
  const auto expected = nrv::Json::parse(text);
  EXPECT_EQ(events(*main, kStatusEvent), std::vector<nrv::Json>{expected});
  EXPECT_EQ(events(*quick, kStatusEvent), std::vector<nrv::Json>{expected});
  // voice is on the app origin but gets no status event; foreign is excluded by its origin.
  EXPECT_TRUE(events(*voice, kStatusEvent).empty());
  EXPECT_TRUE(events(*foreign, kStatusEvent).empty());
  // The status is also stored as the latest one.
  EXPECT_EQ(shell->latest_status.copy(), status);
  // First status with control off: no tray refresh, no notification.
  EXPECT_TRUE(log.take().empty());
  EXPECT_TRUE(notifications().empty());

  // A window whose address cannot be read is skipped; the others still get the event.
  quick->failing.insert("url");
  fan_out_status(*app, status);
  fake->pump();
  // Main now has two events while quick keeps its first one.
  EXPECT_EQ(events(*main, kStatusEvent).size(), 2U);
  EXPECT_EQ(events(*quick, kStatusEvent).size(), 1U);
}

TEST_F(FanOutTest, TrayAndNotificationsOncePerTransition) {
  auto status = [](bool enabled, EngineState engine_state, bool phone) {
    ComputerStatus s;
    s.enabled = enabled;
    s.engine.status = engine_state;
    s.phone_call = phone;
    return s;
  };
  struct Step {
    ComputerStatus status;
    std::vector<std::string> services;
    std::vector<std::string> notes;
  };
  // The tray is refreshed only when enabled or phone_call changes; engine state changes alone
  // never refresh it. The control note returns whenever the engine goes back to Ready after Error
  // or Starting, but not when control is switched back on at step 7.
  const std::vector<Step> steps = {
      {status(true, EngineState::Ready, false), {"refresh_tray"}, {kControlNote}},
      {status(true, EngineState::Ready, false), {}, {}},
      {status(true, EngineState::Error, false), {}, {}},
      {status(true, EngineState::Ready, false), {}, {kControlNote}},
      {status(true, EngineState::Ready, true), {"refresh_tray"}, {kPhoneNote}},
      {status(true, EngineState::Ready, false), {"refresh_tray"}, {}},
      {status(false, EngineState::Ready, false), {"refresh_tray"}, {}},
      {status(true, EngineState::Ready, false), {"refresh_tray"}, {}},
      {status(true, EngineState::Starting, false), {}, {}},
      {status(true, EngineState::Ready, false), {}, {kControlNote}},
  };
  int index = 0;
  for (const auto& step : steps) {
    fan_out_status(*app, step.status);
    fake->pump();
    EXPECT_EQ(log.take(), step.services) << "step " << index;
    EXPECT_EQ(notifications(), step.notes) << "step " << index;
    ++index;
  }
  // Every step emits an event, even when no tray refresh or notification follows.
  EXPECT_EQ(events(*main, kStatusEvent).size(), steps.size());
}

TEST_F(FanOutTest, FirstStatusWithAPhoneCallRefreshesAndNotifies) {
  ComputerStatus status;
  status.phone_call = true;
  fan_out_status(*app, status);
  fake->pump();
  // Unlike a first status with control off, a first status with a phone call refreshes the tray
  // and notifies.
  EXPECT_EQ(log.take(), std::vector<std::string>{"refresh_tray"});
  EXPECT_EQ(notifications(), std::vector<std::string>{kPhoneNote});
}

TEST_F(FanOutTest, EachNewLastActionRecordsTheAgentsAction) {
  ComputerStatus status;
  status.last_action = LastAction{"click", "2026-12-14T07:00:00.000Z", true};
  fan_out_status(*app, status);
  // A new action is recorded without pumping: the tray refresh, the acting overlay and the acting
  // timer are all logged synchronously, and the action is kept in shell->last_action.
  EXPECT_EQ(log.take(), (std::vector<std::string>{"refresh_tray", "acting true", "acting_timer"}));
  EXPECT_TRUE(shell->last_action.copy().has_value());
  fan_out_status(*app, status);  // the same action again: nothing
  EXPECT_TRUE(log.take().empty());
  status.last_action->ok = false;  // only `at` counts
  status.last_action->tool = "type";
  fan_out_status(*app, status);
  EXPECT_TRUE(log.take().empty());
  status.last_action->at = "2026-12-14T07:00:01.000Z";
  fan_out_status(*app, status);
  EXPECT_EQ(log.take(), (std::vector<std::string>{"refresh_tray", "acting true", "acting_timer"}));
  status.last_action.reset();  // disappearing triggers nothing
  fan_out_status(*app, status);
  EXPECT_TRUE(log.take().empty());
}

TEST_F(FanOutTest, OverlappingCallsNotifyOnce) {
  ComputerStatus ready;
  ready.enabled = true;
  ready.engine.status = EngineState::Ready;
  ComputerStatus starting = ready;
  starting.engine.status = EngineState::Starting;
  // Starting the engine first makes each later Ready status a transition. The log and
  // notifications are then drained so only the concurrent calls are counted.
  fan_out_status(*app, starting);
  log.take();
  fake->pump();
  notifications();
  std::atomic<int> finished{0};
  std::vector<std::thread> callers;
  // Four threads send the same Ready status at once; only one control note may result.
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      fan_out_status(*app, ready);
      finished.fetch_add(1);
    });
  }
  // The callers read window addresses through the event loop, which this thread plays.
  EXPECT_TRUE(pump_until([&] { return finished.load() == 4; }));
  for (auto& caller : callers) {
    caller.join();
  }
  fake->pump();
  // Only one caller saw the transition, even though all four ran fan-out concurrently.
  EXPECT_EQ(notifications(), std::vector<std::string>{kControlNote});
}

TEST_F(FanOutTest, HostOnStatusIsTheFanOut) {
  ComputerStatus status;
  status.enabled = true;
  // on_status runs the same fan-out: an event reaches main and the tray is refreshed because
  // control is enabled.
  host->on_status(status);
  fake->pump();
  EXPECT_EQ(events(*main, kStatusEvent).size(), 1U);
  EXPECT_EQ(log.take(), std::vector<std::string>{"refresh_tray"});
}

}  // namespace
}  // namespace nrv::app::test

namespace nrv::app::test {
namespace {

TEST_F(HostTest, TheSetUpsHostRunsOnTheApplicationsRuntime) {
  build();
  auto& main = open("main");
  main.cookies = {Cookie{"sid", "42"}};
  // make_app_host builds its own host from the application. Its cookie_header reads the main
  // window's cookies through the application's runtime, not the fixture's executor.
  auto made = make_app_host(*app);
  Answer<std::optional<std::string>> cookies;
  made->cookie_header(cookies.callback());
  ASSERT_TRUE(pump_until([&] { return cookies.ready(); }));
  EXPECT_EQ(*cookies.value, "sid=42");
}

TEST_F(FanOutTest, WithoutAStandInTheTraysOwnRefreshRuns) {
  // With no refresh_tray service, fan-out runs the tray's own refresh. That refresh writes nothing
  // to the log, while the status event is still delivered.
  app->state<ShellServices>()->refresh_tray = nullptr;
  ComputerStatus status;
  status.enabled = true;
  fan_out_status(*app, status);  // no tray icon here: the refresh has nothing to change
  fake->pump();
  EXPECT_EQ(events(*main, kStatusEvent).size(), 1U);
  EXPECT_TRUE(log.take().empty());
}

}  // namespace
}  // namespace nrv::app::test
