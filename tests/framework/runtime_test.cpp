/*
 * Runs the framework runtime against a fake backend that records what the runtime asks of it and
 * lets each test play native happenings such as navigations, closes, downloads, page messages and
 * menu clicks. FakeApp builds an application over that fake; tests call the App and WebviewWindow
 * handles, then read the fake's windows, scripts and calls. Work for the fake's main thread runs
 * when it is pumped, so cross-thread tests use on_worker or explicit pump calls, and run-loop
 * tests queue steps with then before run.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "fake_app.hpp"
#include "nrv/base/json.hpp"
#include "nrv/test/deep_json.hpp"

namespace nrv::framework {
namespace {

using testing::FakeApp;
using testing::kAppPage;

// Pumps the fake's main thread until the worker is done.
template <class Work>
void on_worker(FakeBackend& fake, Work work) {
  // Atomic because the worker sets it while this thread polls it.
  std::atomic<bool> done{false};
  std::thread worker([&] {
    work();
    done = true;
  });
  // Pumping while waiting runs whatever the worker posts to the main thread, which the operations
  // made from the worker depend on.
  while (!done) {
    fake.pump();
    std::this_thread::yield();
  }
  worker.join();
  // One more pump runs anything posted between the last loop turn and done being set.
  fake.pump();
}

// manage keeps the first value given for a type and returns false for a later one: the second int,
// 2, is refused and state<int>() stays 1. A value of another type is stored separately, and
// try_state answers nullptr before anything is managed.
TEST(ManagedState, OneValuePerTypeFirstKept) {
  FakeApp t;
  t.build();
  EXPECT_EQ(t.app->try_state<int>(), nullptr);
  EXPECT_TRUE(t.app->manage(std::make_shared<int>(1)));
  EXPECT_FALSE(t.app->manage(std::make_shared<int>(2)));
  EXPECT_EQ(*t.app->state<int>(), 1);
  EXPECT_TRUE(t.app->manage(std::make_shared<std::string>("text")));
  EXPECT_EQ(*t.app->state<std::string>(), "text");
}

// state<T>() on a type never managed ends the process with a message naming the type; try_state,
// used above, is the form that answers nullptr instead.
TEST(ManagedStateDeathTest, MissingStateEndsTheProcessNamingTheType) {
  FakeApp t;
  t.build();
  struct Unmanaged {};
  EXPECT_DEATH(t.app->state<Unmanaged>(), "state .*Unmanaged is not managed");
}

TEST(Windows, BuiltHiddenThenShownWithTheFrameworkScriptsFirst) {
  FakeApp t;
  t.build();
  WindowBuilder builder("main", kAppPage);
  // The initialization script given here must come last, after every script the framework adds.
  builder.title("Norvessa").inner_size(1240, 820).initialization_script("/* mine */");
  auto window = t.app->build_window(std::move(builder));
  ASSERT_TRUE(window.has_value());
  FakeWindow* fake = t.fake->window("main");
  ASSERT_NE(fake, nullptr);
  EXPECT_FALSE(fake->spec().visible);  // created hidden ...
  EXPECT_TRUE(fake->visible);          // ... and shown once plugins had their say
  EXPECT_TRUE(fake->focused);
  const auto& scripts = fake->spec().initialization_scripts;
  // One internals script, a fixed block of framework scripts, then the application's own; the
  // exact total makes any script added or lost fail here, while only the first two and the last
  // are checked by content.
  ASSERT_EQ(scripts.size(), 1 + 10 + 1);
  EXPECT_NE(scripts.front().find("__NRV_INTERNALS__"), std::string::npos);
  EXPECT_NE(scripts[1].find("window.__NRV__"), std::string::npos);
  EXPECT_EQ(scripts.back(), "/* mine */");

  // A second window under a taken label is refused with this error text.
  auto twice = t.app->build_window(WindowBuilder("main", kAppPage));
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error(), "a window labelled \"main\" already exists");
}

TEST(Windows, HiddenWindowStaysHiddenAndFailuresReported) {
  FakeApp t;
  t.build();
  // failing_windows makes the fake refuse to create the window with that label, giving the mapped
  // text as the error.
  t.fake->failing_windows["broken"] = "no display";
  EXPECT_EQ(t.app->build_window(WindowBuilder("broken", kAppPage)).error(), "no display");
  // A window that failed to build leaves no record behind under its label.
  EXPECT_FALSE(t.app->webview_window("broken").has_value());
  // visible(false) keeps the window hidden after building, unlike the default path above, which
  // shows it.
  auto quiet = t.app->build_window(WindowBuilder("quick-ask", kAppPage).visible(false));
  ASSERT_TRUE(quiet.has_value());
  EXPECT_FALSE(t.fake->window("quick-ask")->visible);
  EXPECT_FALSE(*quiet->is_visible());
  // An owner must name an existing window; the error names both labels.
  EXPECT_EQ(t.app->build_window(WindowBuilder("popup-1", "about:blank").owner("nobody")).error(),
            "no window labelled \"nobody\" to own \"popup-1\"");
}

// Every address of a load, the ones a server sends it on to included, is first put to the
// navigation handler and then reported started, before anything of it is shown; only a load that
// arrives finishes, and one the page-load handler sends elsewhere never does.
TEST(Windows, EachAddressOfALoadIsJudgedThenStartedAndOnlyTheLoadThatArrivesFinishes) {
  FakeApp t;
  t.build();
  std::vector<std::string> seen;
  WindowBuilder builder("main", kAppPage);
  builder
      .on_navigation([&](const std::string& url) {
        seen.push_back("judged " + url);
        // Only https addresses are allowed, so the ftp target of the "bad" redirect is refused.
        return url.starts_with("https://");
      })
      .on_page_load(
          [&](const WebviewWindow& w, const std::string& url, PageLoadEvent event, LoadCause) {
            seen.push_back((event == PageLoadEvent::Started ? "started " : "finished ") + url);
            // Sending "away" on to "home" from its Started event means "away" never reports
            // finished.
            if (event == PageLoadEvent::Started && url == "https://app.example.com/away") {
              (void)w.navigate("https://app.example.com/home");
            }
          });
  ASSERT_TRUE(t.app->build_window(std::move(builder)).has_value());
  FakeWindow* fake = t.fake->window("main");
  // The fake sends each first address on to its paired second address, as a server redirect would.
  fake->redirects = {{"https://app.example.com/moved", "https://app.example.com/landing"},
                     {"https://app.example.com/jump", "https://app.example.com/away"},
                     {"https://app.example.com/bad", "ftp://files.example.com/"}};
  struct Case {
    const char* followed;
    bool allowed;
    std::vector<std::string> seen;
    const char* ends_on;
  };
  // The cases share one window and run in order, so the refused third case ends where the second
  // left off, on "home".
  const Case cases[] = {
      {"https://app.example.com/moved",
       true,
       {"judged https://app.example.com/moved", "started https://app.example.com/moved",
        "judged https://app.example.com/landing", "started https://app.example.com/landing",
        "finished https://app.example.com/landing"},
       "https://app.example.com/landing"},
      {"https://app.example.com/jump",
       true,
       {"judged https://app.example.com/jump", "started https://app.example.com/jump",
        "judged https://app.example.com/away", "started https://app.example.com/away",
        "judged https://app.example.com/home", "started https://app.example.com/home",
        "finished https://app.example.com/home"},
       "https://app.example.com/home"},
      {"https://app.example.com/bad",
       false,
       {"judged https://app.example.com/bad", "started https://app.example.com/bad",
        "judged ftp://files.example.com/"},
       "https://app.example.com/home"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.followed);
    seen.clear();
    // play_navigation answers whether the load went ahead; a refused redirect target makes the
    // whole load refused even though its first address was allowed and started.
    EXPECT_EQ(fake->play_navigation(c.followed), c.allowed);
    EXPECT_EQ(seen, c.seen);
    EXPECT_EQ(fake->current_url, c.ends_on);
  }
}

TEST(Windows, HandlersDecideNavigationsNewWindowsDownloadsAndPermissions) {
  FakeApp t;
  t.build();
  std::vector<std::string> loads;
  WindowBuilder builder("main", kAppPage);
  // Only https may load; the ftp load below is refused and adds no page-load entries.
  builder.on_navigation([](const std::string& url) { return url.starts_with("https://"); })
      .on_page_load(
          [&](const WebviewWindow& w, const std::string& url, PageLoadEvent event, LoadCause) {
            loads.push_back(w.label() +
                            (event == PageLoadEvent::Started ? " started " : " finished ") + url);
          })
      .on_new_window([&](const NewWindowRequest& request) -> std::optional<WebviewWindow> {
        // Any other address gets nullopt, which refuses the window, so play_new_window then
        // answers nullptr.
        if (request.url != "https://accounts.example.org/") {
          return std::nullopt;
        }
        // The request's features carry its 600x700 logical size into the popup's spec.
        return *t.app->build_window(
            WindowBuilder("popup-1", "about:blank").window_features(request.features));
      });
  auto window = *t.app->build_window(std::move(builder));
  FakeWindow* fake = t.fake->window("main");

  EXPECT_TRUE(fake->play_navigation("https://app.example.com/next"));
  EXPECT_FALSE(fake->play_navigation("ftp://files.example.com/"));
  // The refused ftp load leaves the window on the last allowed address.
  EXPECT_EQ(fake->current_url, "https://app.example.com/next");
  EXPECT_EQ(loads, (std::vector<std::string>{"main started https://app.example.com/next",
                                             "main finished https://app.example.com/next"}));

  NewWindowRequest request{"https://accounts.example.org/", {}};
  request.features.size = LogicalSize{600, 700};
  FakeWindow* popup = fake->play_new_window(request);
  ASSERT_NE(popup, nullptr);
  EXPECT_EQ(popup->label(), "popup-1");
  EXPECT_EQ(popup->spec().inner_size, (LogicalSize{600, 700}));
  EXPECT_EQ(fake->play_new_window({"https://elsewhere.example/", {}}), nullptr);

  // Without handlers: downloads go ahead, permission requests and new windows are refused.
  DownloadEvent download;
  download.url = "https://app.example.com/file";
  EXPECT_TRUE(popup->play_download(download));
  EXPECT_FALSE(popup->play_permission_request(PermissionKind::Microphone));
  EXPECT_EQ(popup->play_new_window({"https://app.example.com/", {}}), nullptr);
}

TEST(Windows, ADownloadIsHandledToItsEndAfterItsWindowIsGone) {
  FakeApp t;
  t.build();
  std::vector<std::string> seen;
  WindowBuilder builder("child-1", kAppPage);
  // The handler logs the window's label, the event kind and the window's own address, or the error
  // text once the window can no longer answer; returning true lets the download go on.
  builder.on_download([&](const WebviewWindow& window, DownloadEvent& event) {
    const auto url = window.url();
    seen.push_back(fmt::format("{} {}: {}", window.label(),
                               event.kind == DownloadEvent::Kind::Requested ? "requested" : "ended",
                               url ? *url : url.error()));
    return true;
  });
  ASSERT_TRUE(t.app->build_window(std::move(builder)).has_value());
  // play_download_start hands back the download's handler object, which the test then drives
  // directly with each event.
  auto download = t.fake->window("child-1")->play_download_start();
  ASSERT_NE(download, nullptr);
  DownloadEvent requested;
  requested.url = "https://app.example.com/report.txt";
  requested.destination = "/home/someone/Downloads/report.txt";
  EXPECT_TRUE(download->on_download(requested));

  // Closing removes the window from the app before the download ends, so the Finished event meets
  // a gone window.
  t.fake->window("child-1")->play_close();
  ASSERT_FALSE(t.app->webview_window("child-1").has_value());
  DownloadEvent ended;
  ended.kind = DownloadEvent::Kind::Finished;
  ended.url = requested.url;
  ended.path = requested.destination;
  ended.success = true;
  EXPECT_TRUE(download->on_download(ended));
  // The requested line shows the window's page, not the download's address; the ended line shows
  // the gone error from window.url().
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "child-1 requested: https://app.example.com/dashboard",
                      "child-1 ended: the window \"child-1\" is gone",
                  }));
}

TEST(Windows, OperationsFromAnotherThreadRunOnTheMainThread) {
  FakeApp t;
  t.build();
  auto window = t.window("main");
  std::expected<std::string, std::string> url;
  std::expected<std::vector<Cookie>, std::string> cookies;
  // A cookie placed straight into the fake window's store, for cookies_for_url to return.
  t.fake->window("main")->cookies = {
      Cookie{"session", "s3cret", "app.example.com", "/", true, true}};
  // hide, url and cookies_for_url are called from a worker; on_worker pumps meanwhile so each can
  // run on the main thread and hand its result back.
  on_worker(*t.fake, [&] {
    EXPECT_TRUE(window.hide().has_value());
    url = window.url();
    cookies = window.cookies_for_url(kAppPage);
  });
  EXPECT_EQ(url.value(), kAppPage);
  ASSERT_TRUE(cookies.has_value());
  EXPECT_EQ(cookies->front().value, "s3cret");
  // The hide made from the worker took effect on the fake window.
  EXPECT_FALSE(t.fake->window("main")->visible);
  // On the main thread the cookie store could never answer: refused rather than blocked.
  EXPECT_FALSE(window.cookies_for_url(kAppPage).has_value());
}

TEST(Windows, GoneWindowFailsEveryOperation) {
  FakeApp t;
  t.build();
  // The handle is taken before the close, so it outlives its window.
  auto window = t.window("child-1");
  t.fake->window("child-1")->play_close();
  EXPECT_FALSE(t.app->webview_window("child-1").has_value());
  // show fails with the gone text naming the label, and url fails as well.
  EXPECT_EQ(window.show().error(), "the window \"child-1\" is gone");
  EXPECT_FALSE(window.url().has_value());
}

// A closed window's record can outlive it in a handle another thread holds (a load watch, a
// page call); when that handle goes, the native window is handed to the main thread. Here the main
// thread takes the hand-over before the worker's post returns, the order a busy machine can bring.
TEST(Windows, ALastHandleDroppedOnAnotherThreadReleasesTheWindowOnTheMainThread) {
  FakeApp t;
  t.build();
  // Held in an optional so the worker can drop it with reset, making the last release happen on
  // that thread.
  std::optional<WebviewWindow> window = t.window("child-1");
  t.fake->window("child-1")->play_close();
  t.fake->pump();  // the runtime lets go of a destroyed window one turn later
  // The handle still holds the record, so nothing is released yet.
  ASSERT_TRUE(t.fake->released_windows().empty());
  std::atomic<bool> posted{false};
  std::atomic<bool> handed_over{false};
  // after_post runs after each post; on the worker it signals the post and then blocks until the
  // main thread has pumped, so the hand-over is run before the worker's post returns.
  t.fake->after_post = [&] {
    if (!t.fake->is_main_thread()) {
      posted = true;
      while (!handed_over) {
        std::this_thread::yield();
      }
    }
  };
  // Dropping the last handle on the worker posts the window's release to the main thread.
  std::thread worker([&] { window.reset(); });
  // Waits until the worker is parked inside its post.
  while (!posted) {
    std::this_thread::yield();
  }
  // This pump runs the posted release while the worker is still inside post.
  t.fake->pump();
  handed_over = true;
  worker.join();
  // A last pump takes anything the worker posted after it was let go.
  t.fake->pump();
  // The window is released once, by label.
  EXPECT_EQ(t.fake->released_windows(), std::vector<std::string>{"child-1"});
}

TEST(Windows, EventsReachListenersInOrder) {
  FakeApp t;
  t.build();
  auto window = t.window("voice");
  std::vector<WindowEvent::Kind> seen;
  // Each event reaches the listener with the window it came from.
  window.on_window_event([&](const WebviewWindow& w, const WindowEvent& e) {
    EXPECT_EQ(w.label(), "voice");
    seen.push_back(e.kind);
  });
  t.fake->window("voice")->play_move({10, 20});
  // One close plays as a close request followed by destruction, after the earlier move.
  t.fake->window("voice")->play_close();
  EXPECT_EQ(seen, (std::vector<WindowEvent::Kind>{WindowEvent::Kind::Moved,
                                                  WindowEvent::Kind::CloseRequested,
                                                  WindowEvent::Kind::Destroyed}));
}

// Fixture whose command handler answers only "ping", logging the caller's label, page address and
// arguments; any other name returns false and is left unhandled.
class PageCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    t.build({}, [this](const PageCommand& command) {
      if (command.name() != "ping") {
        return false;
      }
      calls.push_back(command.window_label() + " " + command.page_url() + " " +
                      command.arguments().dump());
      command.resolve("pong");
      command.resolve("ignored");  // only the first reply counts
      return true;
    });
    // Builds the main window before each test and keeps its fake in main.
    t.window("main");
    main = t.fake->window("main");
  }

  FakeApp t;
  FakeWindow* main = nullptr;
  std::vector<std::string> calls;
};

TEST_F(PageCalls, AllowedCommandReachesTheHandlerWithItsCaller) {
  // invoke returns the reply as the page would receive it, or nothing if no reply was sent.
  const auto reply = main->invoke("ping", {{"n", 1}});
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->ok);
  EXPECT_EQ(reply->value, "pong");
  EXPECT_EQ(calls, std::vector<std::string>{std::string("main ") + kAppPage + " {\"n\":1}"});
  int replies = 0;
  // Counting callback scripts shows the second resolve sent nothing to the page.
  for (const auto& script : main->scripts()) {
    replies += script.starts_with("window.__NRV_INTERNALS__.runCallback(") ? 1 : 0;
  }
  EXPECT_EQ(replies, 1);
}

TEST(PageCallReplies, JsonTextReachesThePageAsWrittenAndOnlyJsonIsSent) {
  FakeApp t;
  std::optional<std::expected<void, std::string>> refused;
  t.build({}, [&](const PageCommand& command) {
    if (command.name() != "ping") {
      return false;
    }
    // Text that is not complete JSON is refused with an error and sends no reply, so the next call
    // is the one that answers.
    refused = command.resolve_json_text("{\"b\":1,");
    (void)command.resolve_json_text("{\"phase\":\"idle\",\"error\":\"caf\u00e9\"}");
    return true;
  });
  t.window("main");
  auto* main = t.fake->window("main");
  const auto reply = main->invoke("ping", nrv::Json::object());
  ASSERT_TRUE(reply && reply->ok);
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->has_value());
  // The keys in the order written, not sorted; text beyond ASCII escaped for the script.
  bool found = false;
  for (const auto& script : main->scripts()) {
    found = found || (script.starts_with("window.__NRV_INTERNALS__.runCallback(") &&
                      script.ends_with(", {\"phase\":\"idle\",\"error\":\"caf\\u00e9\"})"));
  }
  EXPECT_TRUE(found);
}

TEST_F(PageCalls, RefusedBeforeAnyHandler) {
  struct Case {
    const char* command;
    const char* url;
    bool main_frame;
    const char* error;
  };
  // Refused in turn: a command outside the grants, an allowed command from another origin, one
  // from a subframe, and the drag command from the app's own page.
  const Case cases[] = {
      {"pong", kAppPage, true, "Command pong not allowed by ACL"},
      {"ping", "https://evil.example/", true, "Command ping not allowed by ACL"},
      {"ping", kAppPage, false, "Command ping not allowed by ACL"},
      {"plugin:window|start_dragging", kAppPage, true,
       "Command plugin:window|start_dragging not allowed by ACL"},
  };
  for (const auto& c : cases) {
    const auto reply =
        main->invoke(c.command, nrv::Json::object(), std::string(c.url), c.main_frame);
    // Each refusal is still a reply to the page, with ok false and the ACL text.
    ASSERT_TRUE(reply.has_value()) << c.command;
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(reply->error, c.error);
  }
  // The handler saw none of them: the ACL check comes before any handler.
  EXPECT_TRUE(calls.empty());
}

TEST_F(PageCalls, UnknownAndUnhandledCommandsAreNotFound) {
  auto context = testing::small_context();
  // Granting "pong" what "ping" has gets it past the ACL, so the handler's false decides the
  // result.
  context.grants.allowed["pong"] = context.grants.allowed["ping"];
  FakeApp other;
  other.build(
      {}, [](const PageCommand&) { return false; }, {}, context);
  other.window("main");
  const auto reply = other.fake->window("main")->invoke("pong", nrv::Json::object());
  // Allowed but unhandled reads "not found", distinct from the ACL refusal text.
  EXPECT_EQ(reply->error, "command pong not found");
}

TEST_F(PageCalls, BuiltInPageMayDragItsWindow) {
  // The drag command refused from the app page is allowed from the built-in offline page, and
  // reaches the fake as a start_dragging call on main.
  const auto reply = main->invoke("plugin:window|start_dragging", nrv::Json::object(),
                                  std::string("nrv://files.invalid/offline.html"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->ok);
  const auto calls_made = t.fake->calls();
  EXPECT_NE(std::find(calls_made.begin(), calls_made.end(), "main start_dragging"),
            calls_made.end());
}

TEST_F(PageCalls, AHiddenWindowIsNotDragged) {
  // Hidden first, the same call is refused with kNotShownText instead of reaching the fake.
  ASSERT_TRUE(main->hide().has_value());
  const auto reply = main->invoke("plugin:window|start_dragging", nrv::Json::object(),
                                  std::string("nrv://files.invalid/offline.html"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_FALSE(reply->ok);
  EXPECT_EQ(reply->error, kNotShownText);
}

TEST_F(PageCalls, PayloadMustBeAnObject) {
  const auto before = main->scripts().size();
  // An array payload still gets a reply, one script with ok false, unlike a malformed message,
  // which is dropped.
  main->invoke("ping", nrv::Json::array());
  EXPECT_EQ(main->scripts().size(), before + 1);
  EXPECT_FALSE(main->reply_for(main->last_call_id())->ok);
}

// A message nested past the limit is malformed: like any message that is no JSON object, it
// gets no reply and reaches no handler.
TEST_F(PageCalls, AMessageNestedPastTheLimitIsDropped) {
  struct Case {
    std::string name;
    std::size_t payload_levels;  // the message and its payload take two more
    bool answered;
  };
  // Total depth is payload_levels + 2: kMaxJsonDepth - 3 gives one under the limit, kMaxJsonDepth
  // - 2 exactly the limit, kMaxJsonDepth - 1 one over, and a million levels is dropped like any
  // other past it.
  const Case cases[] = {
      {"limit - 1", nrv::kMaxJsonDepth - 3, true},
      {"limit", nrv::kMaxJsonDepth - 2, true},
      {"limit + 1", nrv::kMaxJsonDepth - 1, false},
      {"1,000,000 deep", 1'000'000, false},
  };
  // Each message uses two ids, callback and callback + 1 for errors, so stepping by 2 keeps each
  // case's reply_for apart from earlier cases.
  std::uint64_t callback = 1001;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    // Built by hand instead of through invoke so the payload's nesting is exact.
    const std::string message = R"({"cmd":"ping","callback":)" + std::to_string(callback) +
                                R"(,"error":)" + std::to_string(callback + 1) +
                                R"(,"payload":{"n":)" + nrv::test::nested_arrays(c.payload_levels) +
                                "}}";
    main->play_page_message(message);
    const auto reply = main->reply_for(callback);
    // A dropped message gets no reply at all, not an error reply.
    EXPECT_EQ(reply.has_value(), c.answered);
    if (c.answered) {
      EXPECT_TRUE(reply->ok);
    }
    EXPECT_EQ(calls.size(), c.answered ? 1u : 0u);
    callback += 2;
  }
}

TEST_F(PageCalls, PageListenersGetEventsUntilTheirDocumentGoes) {
  // The page listens for any target, asking for deliveries through its callback id 77; the reply's
  // value is the event id echoed in each delivery.
  const auto listen = main->invoke(
      "plugin:event|listen",
      {{"event", "computer://status"}, {"target", {{"kind", "Any"}}}, {"handler", 77}});
  ASSERT_TRUE(listen && listen->ok);
  const auto event_id = listen->value.get<std::uint64_t>();

  // emit_to this window and a plain emit each deliver once; the third event has no listener, so
  // two deliveries in all.
  ASSERT_TRUE(t.app->emit_to("main", "computer://status", {{"enabled", true}}));
  t.app->emit("computer://status", {{"enabled", false}});
  t.app->emit("voice://state", 1);  // nobody listens
  std::vector<std::string> deliveries;
  for (const auto& script : main->scripts()) {
    if (script.starts_with("window.__NRV_INTERNALS__.runCallback(77, ")) {
      deliveries.push_back(script);
    }
  }
  ASSERT_EQ(deliveries.size(), 2u);
  // The delivery calls the page's callback with the event name, the listen id and the payload.
  EXPECT_EQ(deliveries[0],
            "window.__NRV_INTERNALS__.runCallback(77, {\"event\":\"computer://status\",\"id\":" +
                std::to_string(event_id) + ",\"payload\":{\"enabled\":true}})");

  // A load that starts but never replaces the document (a download, a load sent elsewhere)
  // leaves the page's listeners in place.
  main->play_page_load("https://app.example.com/report.pdf", PageLoadEvent::Started);
  const auto kept = main->scripts().size();
  t.app->emit("computer://status", {{"enabled", true}});
  // One more delivery shows the listener survived.
  EXPECT_EQ(main->scripts().size(), kept + 1);

  main->play_navigation("https://app.example.com/other");  // a new document
  const auto count = main->scripts().size();
  t.app->emit("computer://status", {{"enabled", true}});
  // After the navigation the listener is gone with its document, so nothing is delivered.
  EXPECT_EQ(main->scripts().size(), count);
  // emit_to a label with no window fails.
  EXPECT_FALSE(t.app->emit_to("nobody", "computer://status", 1).has_value());
}

TEST_F(PageCalls, UnlistenStopsDeliveries) {
  const auto listen =
      main->invoke("plugin:event|listen", {{"event", "voice://state"}, {"handler", 5}});
  // unlisten takes the event id the listen reply returned.
  const auto unlisten = main->invoke("plugin:event|unlisten",
                                     {{"event", "voice://state"}, {"eventId", listen->value}});
  ASSERT_TRUE(unlisten && unlisten->ok);
  const auto count = main->scripts().size();
  t.app->emit("voice://state", 1);
  EXPECT_EQ(main->scripts().size(), count);
  // The event name is checked on listen; a name with a space is refused with an argument error
  // naming the field and the command.
  const auto bad = main->invoke("plugin:event|listen", {{"event", "no spaces"}, {"handler", 5}});
  EXPECT_EQ(bad->error,
            "invalid args `event` for command `plugin:event|listen`: not an event name");
}

TEST_F(PageCalls, EventQueuedForADocumentThatWentIsNotDelivered) {
  const auto listen =
      main->invoke("plugin:event|listen", {{"event", "computer://status"}, {"handler", 77}});
  ASSERT_TRUE(listen && listen->ok);
  // Emitted on another thread: the delivery waits for the main thread, where the page is left
  // first.
  std::thread([&] { t.app->emit("computer://status", 1); }).join();
  const auto count = main->scripts().size();
  main->play_navigation("https://app.example.com/other");
  // The queued delivery is dropped, not run, since its document is gone.
  EXPECT_EQ(main->scripts().size(), count);
  EXPECT_EQ(main->dropped_scripts().size(), 1u);
}

// An answer goes to the document that made the call: a page left while its call was pending
// never has it delivered to whatever page came next (which could have set up the same callback
// ids), and the new page's own calls are answered as usual.
TEST(PageReplies, ReachOnlyTheCallingDocument) {
  struct Case {
    const char* left_for;
    bool own_call_allowed;  // whether the page that came next may call "ping"
    bool answered_first;    // answered on another thread before the page was left
  };
  // The second case leaves for another origin, where the new page's own ping is refused; the third
  // reloads the same address; the fourth answers on another thread before the page is left.
  const Case cases[] = {
      {"https://app.example.com/sign-in", true, false},
      {"https://accounts.example.org/", false, false},
      {kAppPage, true, false},  // the same address again is a new document all the same
      {"https://app.example.com/sign-in", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.left_for << (c.answered_first ? " answered first" : ""));
    FakeApp t;
    // Commands with "hold" are kept unanswered; the copies stay usable after the handler returns
    // and are resolved later.
    std::vector<PageCommand> held;
    t.build({}, [&](const PageCommand& command) {
      if (command.name() != "ping") {
        return false;
      }
      if (command.arguments().contains("hold")) {
        held.push_back(command);
      } else {
        command.resolve("pong");
      }
      return true;
    });
    t.window("main");
    FakeWindow* main = t.fake->window("main");
    // A held call has no reply yet, so invoke returns nothing.
    ASSERT_FALSE(main->invoke("ping", {{"hold", true}}).has_value());
    const auto pending = main->last_call_id();
    ASSERT_EQ(held.size(), 1u);
    if (c.answered_first) {
      std::thread([&] { held[0].resolve("late"); }).join();  // queued for the main thread
    }
    ASSERT_TRUE(main->play_navigation(c.left_for));
    const auto own = main->invoke("ping", nrv::Json::object());
    ASSERT_TRUE(own.has_value());
    // The new page's own call still gets a reply, with ok as the case expects.
    EXPECT_EQ(own->ok, c.own_call_allowed);
    const auto count = main->scripts().size();
    // No script reaches the page from this resolve. In the answered-first case it is a second
    // reply and only the first counts; otherwise it is the reply that gets dropped, so either way
    // exactly one callback for the pending id is dropped.
    held[0].resolve("late");
    EXPECT_EQ(main->scripts().size(), count);
    EXPECT_FALSE(main->reply_for(pending).has_value());
    ASSERT_EQ(main->dropped_scripts().size(), 1u);
    EXPECT_TRUE(main->dropped_scripts()[0].starts_with(
        fmt::format("window.__NRV_INTERNALS__.runCallback({}, ", pending)));
  }
}

TEST(AppEvents, ApplicationListenersAndMenus) {
  FakeApp t;
  t.build();
  std::vector<std::string> seen;
  // After unlisten with the returned id, the second emit reaches nobody, leaving one payload.
  const EventId id = t.app->listen_any(
      "deep-link://new-url", [&](const FrameworkEvent& e) { seen.push_back(e.payload.dump()); });
  t.app->emit("deep-link://new-url", nrv::Json::array({"norvessa://open"}));
  t.app->unlisten(id);
  t.app->emit("deep-link://new-url", nrv::Json::array({"again"}));
  EXPECT_EQ(seen, std::vector<std::string>{"[\"norvessa://open\"]"});

  // A submenu holding one custom item; set_menu hands it to the fake, whose stored menu keeps the
  // item id.
  Menu menu{{MenuItem::submenu("Go", {MenuItem::custom("go-home", "Home", "CmdOrCtrl+1")})}};
  ASSERT_TRUE(t.app->set_menu(menu));
  EXPECT_EQ(t.fake->app_menu->items.front().items.front().id, "go-home");
  std::vector<std::string> clicks;
  t.app->on_menu_event([&](const App&, const MenuEvent& e) { clicks.push_back(e.id); });
  // A played click reaches on_menu_event with the item's id.
  t.fake->play_menu_event("go-home");
  EXPECT_EQ(clicks, std::vector<std::string>{"go-home"});
}

TEST(AppEvents, TrayIconsById) {
  FakeApp t;
  t.build();
  int clicks = 0;
  auto tray = t.app->add_tray_icon(
      TrayIconBuilder("tray").tooltip("Norvessa").on_event([&](const App&, const TrayIconEvent& e) {
        clicks += e.button == TrayIconEvent::Button::Left;
      }));
  ASSERT_TRUE(tray.has_value());
  // A second tray with the same id is refused.
  EXPECT_EQ(t.app->add_tray_icon(TrayIconBuilder("tray")).error(),
            "a tray icon \"tray\" already exists");
  ASSERT_TRUE(t.app->tray_by_id("tray")->set_tooltip("Norvessa: computer control is on"));
  EXPECT_EQ(t.fake->tray("tray")->tooltip, "Norvessa: computer control is on");
  // A default TrayIconEvent counts as a left click, the bool adding 1 to clicks.
  t.fake->tray("tray")->play_event(TrayIconEvent{});
  EXPECT_EQ(clicks, 1);
  EXPECT_FALSE(t.app->tray_by_id("other").has_value());
}

// Fixture that records run events as text; the recorder's flag and hold_end choose which requests
// are held.
class RunLoop : public ::testing::Test {
 protected:
  std::vector<std::string> events;
  // hold_uncoded holds only exit requests without a code, such as the one after the last window
  // closes; coded requests from exit() go through.
  RunEventHandler recorder(bool hold_uncoded) {
    return [this, hold_uncoded](const App&, const RunEvent& e) {
      switch (e.kind()) {
        case RunEvent::Kind::Ready:
          events.push_back("ready");
          break;
        case RunEvent::Kind::ExitRequested:
          events.push_back(e.code() ? "exit requested " + std::to_string(*e.code())
                                    : "exit requested");
          if (hold_uncoded && !e.code()) {
            e.hold();
          }
          break;
        case RunEvent::Kind::Exit:
          events.push_back("exit " + std::to_string(*e.code()));
          break;
        case RunEvent::Kind::EndRequested:
          events.push_back("end requested");
          // hold_end, set by the test before running, decides whether a signal to end is taken
          // over.
          if (hold_end) {
            e.hold();
          }
          break;
      }
    };
  }
  bool hold_end = false;
};

TEST_F(RunLoop, LastWindowClosedEndsWithZeroUnlessHeld) {
  for (const bool hold : {false, true}) {
    SCOPED_TRACE(hold);
    events.clear();
    FakeApp t;
    t.build({}, {}, [&](App& app) -> std::expected<void, std::string> {
      events.push_back("setup");
      EXPECT_TRUE(app.build_window(WindowBuilder("main", kAppPage)));
      return {};
    });
    // Steps queued with then run once the loop is going; the first closes the only window.
    t.fake->then([&] { t.fake->window("main")->play_close(); });
    // Held: the application runs on without a window until an explicit exit.
    t.fake->then([&] { t.app->exit(0); });
    const auto code = std::move(*t.application).run(recorder(hold));
    ASSERT_TRUE(code.has_value());
    // Unheld, the close's uncoded exit request ends the loop with 0 and the queued exit never
    // shows; held, the loop runs on until exit(0) brings a coded request that goes through.
    if (hold) {
      EXPECT_EQ(*code, 0);
      EXPECT_EQ(events, (std::vector<std::string>{"setup", "ready", "exit requested",
                                                  "exit requested 0", "exit 0"}));
    } else {
      EXPECT_EQ(*code, 0);
      EXPECT_EQ(events, (std::vector<std::string>{"setup", "ready", "exit requested", "exit 0"}));
    }
  }
}

TEST_F(RunLoop, ExplicitExitCarriesItsCode) {
  FakeApp t;
  t.build();
  // exit(3) makes a coded request, which the recorder does not hold even with its flag set, so the
  // code reaches run's result.
  t.fake->then([&] { t.app->exit(3); });
  const auto code = std::move(*t.application).run(recorder(true));
  EXPECT_EQ(code.value(), 3);
  EXPECT_EQ(events, (std::vector<std::string>{"ready", "exit requested 3", "exit 3"}));
  EXPECT_FALSE(t.app->post([] {}));  // the loop has ended
}

// A signal to end the process: exits with code 0 unless the handler takes the end over; either
// way the tray icons (and what they keep on disk) are gone once the loop has ended.
TEST_F(RunLoop, ASignalToEndExitsZeroUnlessTakenOverAndTheTrayGoesWithTheLoop) {
  for (const bool hold : {false, true}) {
    SCOPED_TRACE(hold);
    events.clear();
    hold_end = hold;
    FakeApp t;
    t.build({}, {}, [](App& app) -> std::expected<void, std::string> {
      EXPECT_TRUE(app.add_tray_icon(TrayIconBuilder("tray").tooltip("Norvessa")).has_value());
      return {};
    });
    // play_end_request plays the signal to end the process.
    t.fake->then([&] { t.fake->play_end_request(); });
    // Taken over: the application ends itself, in its own time.
    t.fake->then([&] { t.app->exit(0); });
    const auto code = std::move(*t.application).run(recorder(false));
    EXPECT_EQ(code.value(), 0);
    // The same events either way: unheld, the end becomes a coded exit request with 0; held, the
    // queued exit(0) brings that request later.
    EXPECT_EQ(events,
              (std::vector<std::string>{"ready", "end requested", "exit requested 0", "exit 0"}));
    // After run returns, the tray is gone from both the fake and the app.
    EXPECT_EQ(t.fake->tray("tray"), nullptr);
    EXPECT_FALSE(t.app->tray_by_id("tray").has_value());
  }
}

TEST_F(RunLoop, FailedSetupEndsBeforeReadyWithItsError) {
  FakeApp t;
  t.build({}, {},
          [](App&) -> std::expected<void, std::string> { return std::unexpected("no tray"); });
  const auto code = std::move(*t.application).run(recorder(false));
  ASSERT_FALSE(code.has_value());
  // The setup hook's error comes back wrapped in two prefixes.
  EXPECT_EQ(code.error(), "Failed to setup app: error encountered during setup hook: no tray");
  EXPECT_TRUE(events.empty());  // neither ready nor an exit: nothing is saved on this path
}

TEST(Folders, FromTheIdentifierUnderTheXdgFolders) {
  FakeApp t;
  t.build();
  const auto config = t.app->config_folder();
  ASSERT_TRUE(config.has_value());
  // The config folder is named after the app identifier; the log folder is a "logs" folder under a
  // folder of the same name.
  EXPECT_EQ(config->filename(), "ai.norvessa.desktop");
  EXPECT_EQ(t.app->log_folder()->filename(), "logs");
  EXPECT_EQ(t.app->log_folder()->parent_path().filename(), "ai.norvessa.desktop");
  // The resource folder is a fixed install path on this backend.
  EXPECT_EQ(*t.app->resource_folder(), "/usr/lib/norvessa");
}

TEST(Monitors, ComeFromTheBackend) {
  FakeApp t;
  t.build();
  Monitor screen;
  screen.name = "HDMI-1";
  screen.size = {1920, 1080};
  // Monitors and the cursor come straight from fields set on the fake.
  t.fake->monitors = {screen};
  t.fake->cursor = {100, 100};
  EXPECT_EQ(t.app->cursor_position().value(), (PhysicalPosition{100, 100}));
  EXPECT_EQ(t.app->monitor_from_point(100, 100).value()->name, "HDMI-1");
  // A point on no monitor is a success holding an empty optional, not an error.
  EXPECT_FALSE(t.app->monitor_from_point(5000, 100).value().has_value());
  EXPECT_EQ(t.app->primary_monitor().value()->name, "HDMI-1");
  // failing_cursor turns the cursor query into an error carrying its text.
  t.fake->failing_cursor = "no pointer";
  EXPECT_EQ(t.app->cursor_position().error(), "no pointer");
}

}  // namespace
}  // namespace nrv::framework
