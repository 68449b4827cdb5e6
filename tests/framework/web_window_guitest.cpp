// The GTK/WebKitGTK backend with real web views: the page bridge, frames, popups, navigation
// and cookies, against pages from a fake web server on 127.0.0.1 (and, as another origin,
// the same server as "localhost").

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "gui_harness.hpp"
#include "nrv/framework/context.hpp"
#include "nrv/framework/permissions.hpp"
#include "nrv/test/wait.hpp"

namespace nrv::framework::testing {
namespace {

using nrv::test::Answer;
using nrv::test::FakeApiServer;

// One page command as the invoke handler received it. It is copied into `calls` under
// `calls_mutex` so the driving thread and the test body can read it after the loop has ended.
struct Call {
  std::string command;
  std::string window;
  std::string page_url;
  nrv::Json arguments;
};

// An application whose pages on the test origin may call "ping" in the windows "main" and
// "popup"; pages of any other origin may not.
AppContext gui_context(const FakeApiServer& server) {
  // Starts from the harness's default context and narrows it: the page policy becomes same-origin
  // only, the app module may use just "ping", and the grant covers only pages under the server's
  // base URL in windows "main" and "popup".
  AppContext context = gui_app_context();
  context.config.content_security_policy = "default-src 'self'";
  context.permissions.emplace(std::string(kAppModule), app_permission_manifest({"ping"}));
  const CommandGrant test_origin{
      GrantContext::remote(server.base_url() + "/*"), {"main", "popup"}, {}, std::nullopt};
  // Replaces any grants for "ping" rather than adding to them, so this is the only rule the
  // command is judged by.
  context.grants.allowed["ping"] = {test_origin};
  return context;
}

// Records every page command that reaches the application. `wait_for_calls` and `calls_snapshot`
// let the driving thread and the test body read those records across threads.
class WebWindowGuiTest : public WindowGuiTest {
 protected:
  std::string other_origin(const std::string& path) const {
    return fmt::format("http://localhost:{}{}", server.port(), path);
  }

  // Builds and runs the application; `drive` runs on a thread of its own while the loop runs,
  // and the loop ends when it returns.
  void run(std::function<void(App&)> setup, const std::function<void(App)>& drive,
           std::optional<AppContext> context = std::nullopt) {
    // If no backend can be made, the ASSERT returns from `run` before anything is built, and the
    // test fails with the backend's error.
    auto backend = make_platform_backend();
    ASSERT_TRUE(backend.has_value()) << backend.error();
    AppBuilder builder(*backend);
    // Each command is recorded and then resolved with "pong", so a page's invoke promise settles
    // with that string. Returning true marks the command as handled.
    builder.invoke_handler([this](const PageCommand& command) {
      {
        std::lock_guard lock(calls_mutex);
        calls.push_back(
            {command.name(), command.window_label(), command.page_url(), command.arguments()});
      }
      // Notifying after the lock is released means a waiter that wakes does not block straight
      // away on the mutex.
      called.notify_all();
      command.resolve("pong");
      return true;
    });
    // Adapts the test's void setup to the builder's expected-returning form. This setup never
    // reports failure itself; it fails only through the ASSERTs inside `setup`.
    builder.setup([setup](App& app) -> std::expected<void, std::string> {
      setup(app);
      return {};
    });
    // A context passed in replaces `gui_context` entirely, so a test that passes one must carry
    // its own grants.
    auto application =
        std::move(builder).build(context ? std::move(*context) : gui_context(server));
    ASSERT_TRUE(application.has_value()) << application.error().message;
    // `drive` runs on its own thread while the loop runs, and the loop ends when `drive` returns
    // (see the comment on `run`).
    const auto code = run_driven(std::move(*application), drive);
    ASSERT_TRUE(code.has_value()) << code.error();
  }

  // Waits until the application has had `count` calls.
  bool wait_for_calls(std::size_t count) {
    std::unique_lock lock(calls_mutex);
    // Returns the predicate's result: true as soon as at least `count` calls are recorded, or
    // false once kGuiWait runs out with fewer.
    return called.wait_for(lock, kGuiWait, [&] { return calls.size() >= count; });
  }

  // Returns a copy taken under the lock, so callers can inspect it without holding `calls_mutex`.
  std::vector<Call> calls_snapshot() {
    std::lock_guard lock(calls_mutex);
    return calls;
  }

  std::mutex calls_mutex;
  std::condition_variable called;
  std::vector<Call> calls;
};

// The main page and its cross-origin frame both try to reach the application. Only the main frame
// gets the initialization script and the bridge, and only its call is recorded, carrying the main
// window and URL.
TEST_F(WebWindowGuiTest, BridgeIsMainFrameOnlyAndCallsCarryTheirFrame) {
  // Reports arrive as requests to /report. A body-less 204 reply is enough for them.
  server.set_fallback("/report", Answer::empty(204));
  // The main page also sets the cookie that is read back later through `cookies_for_url`.
  server.set_fallback(
      "/main",
      Answer::html(200, page("<script>"
                             "report('init:' + window.initialised);"
                             "window.__NRV_INTERNALS__.invoke('ping', {}).then("
                             "  function (v) { report('main-ping:' + v); },"
                             "  function (e) { report('main-ping-refused:' + e); });"
                             "</script>" +
                             fmt::format("<iframe src=\"http://localhost:{}/frame\"></iframe>",
                                         server.port())))
          .header("set-cookie", "session=abc123; Path=/"));
  // The frame is loaded from "localhost", another origin. Reading `parent.__NRV_IPC__` across
  // origins throws, so `reach` stays 'blocked'.
  server.set_fallback(
      "/frame",
      Answer::html(
          200,
          page("<script>"
               "var reach = 'blocked';"
               "try { parent.__NRV_IPC__('{}'); reach = 'reached'; } catch (e) {}"
               "report('frame:' + typeof window.__NRV_IPC__ + ':' + typeof window.__NRV_INTERNALS__"
               "       + ':' + window.initialised + ':' + reach);"
               "</script>")));
  server.set_fallback("/after", Answer::html(200, page("<script>report('after');</script>")));
  server.set_fallback("/refused", Answer::html(200, page("<script>report('refused');</script>")));

  // These are set on the driving thread or the loop and read after `run` returns.
  Awaited<std::vector<Cookie>> cookies;
  Awaited<bool> refusal_decided;
  std::mutex navigations_mutex;
  std::vector<std::string> navigations;
  run(
      [&](App& app) {
        WindowBuilder builder("main", server.url("/main"));
        builder.initialization_script("window.initialised = (window.initialised || 0) + 1;")
            .on_navigation([&](const std::string& url) {
              std::lock_guard lock(navigations_mutex);
              navigations.push_back(url);
              if (url.find("/refused") != std::string::npos) {
                refusal_decided.set(true);
                return false;
              }
              return true;
            });
        auto window = app.build_window(std::move(builder));
        ASSERT_TRUE(window.has_value()) << window.error();
      },
      [&](App app) {
        // The initialization script increments a counter on the page's window, so "init:1" shows
        // it ran exactly once in the main frame.
        EXPECT_EQ(wait_for_report(server, "init:"), "init:1");
        EXPECT_EQ(wait_for_report(server, "main-ping"), "main-ping:pong");
        // A frame load would appear here if it were reported as a navigation; the check after the
        // loop requires that none do.
        EXPECT_EQ(wait_for_report(server, "frame:"), "frame:undefined:undefined:undefined:blocked");
        auto window = app.webview_window("main");
        ASSERT_TRUE(window.has_value());
        auto found = window->cookies_for_url(server.url("/main"));
        ASSERT_TRUE(found.has_value()) << found.error();
        cookies.set(*found);
        // A refused navigation does not load; the next one does.
        ASSERT_TRUE(window->navigate(server.url("/refused")).has_value());
        // Waiting here keeps the /after navigation from starting before /refused has been judged.
        ASSERT_EQ(refusal_decided.wait(), true);
        ASSERT_TRUE(window->navigate(server.url("/after")).has_value());
        EXPECT_EQ(wait_for_report(server, "after"), "after");
      });

  // The value was already set during the drive, so this wait returns at once.
  const auto got = cookies.wait();
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].name, "session");
  EXPECT_EQ((*got)[0].value, "abc123");
  const auto all = reports(server);
  // The refused page's script never ran, so its report is absent.
  EXPECT_EQ(std::find(all.begin(), all.end(), "refused"), all.end());
  {
    std::lock_guard lock(navigations_mutex);
    EXPECT_TRUE(std::none_of(navigations.begin(), navigations.end(), [](const std::string& url) {
      return url.find("/frame") != std::string::npos;
    })) << "a subframe load was reported as a navigation";
    EXPECT_NE(std::find(navigations.begin(), navigations.end(), server.url("/after")),
              navigations.end());
  }
  // The frame never had the bridge, so the main page's single ping is the only call.
  const auto made = calls_snapshot();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].window, "main");
  EXPECT_EQ(made[0].page_url, server.url("/main"));
}

// A load fails and WebKit asks for its error page, but before that page arrives (WebKit first asks
// the network process) the application sends the window elsewhere, as a load watch putting its own
// page in does: the application's page is shown, not WebKit's error page.
TEST_F(WebWindowGuiTest, AnAddressSentRightAfterAFailedLoadIsNotReplacedByTheErrorPage) {
  // Starting a server and then stopping it yields an address on a port nothing listens on, so
  // loading it fails.
  FakeApiServer down;
  const std::string unreachable = down.url("/gone");
  down.stop();
  server.set_fallback("/report", Answer::empty(204));
  server.set_fallback("/main", Answer::html(200, page("<script>report('main');</script>")));
  server.set_fallback("/instead", Answer::html(200, page("<script>report('instead');</script>")));
  // Shared between the loop's callbacks and the driving thread, hence atomic.
  std::atomic<bool> main_finished{false};
  std::atomic<bool> failing{false};
  run(
      [&](App& app) {
        WindowBuilder builder("main", server.url("/main"));
        builder
            .on_navigation([&](const std::string& url) {
              // Reset on every judged navigation, so `failing` is true only while the unreachable
              // address is loading.
              failing = url == unreachable;
              return true;
            })
            .on_page_load([&](const WebviewWindow& window, const std::string& url,
                              PageLoadEvent event, LoadCause) {
              if (event != PageLoadEvent::Finished) {
                return;
              }
              // Only the /main load sets `main_finished`, so the driving thread knows the first
              // page is done before it navigates away.
              if (url == server.url("/main")) {
                main_finished = true;
              }
              // The failed load ends here, just after WebKit asked for its error page.
              if (failing.exchange(false)) {
                EXPECT_TRUE(window.navigate(server.url("/instead")).has_value());
              }
            });
        auto window = app.build_window(std::move(builder));
        ASSERT_TRUE(window.has_value()) << window.error();
      },
      [&](App app) {
        EXPECT_EQ(wait_for_report(server, "main"), "main");
        ASSERT_TRUE(nrv::test::wait_until(kGuiWait, [&] { return main_finished.load(); }));
        auto window = app.webview_window("main");
        ASSERT_TRUE(window.has_value());
        ASSERT_TRUE(window->navigate(unreachable).has_value());
        EXPECT_EQ(wait_for_report(server, "instead"), "instead");
        // WebKit's error page did not replace /instead afterwards: the window still shows the
        // application's address.
        EXPECT_EQ(window->url().value_or(""), server.url("/instead"));
      });
}

TEST_F(WebWindowGuiTest, PopupSeesItsOpenerIsJudgedAsItselfAndClosesItself) {
  server.set_fallback("/report", Answer::empty(204));
  // The main page's ping is granted. Only after it resolves is a popup opened on "localhost"; the
  // doubled braces are fmt's escape for literal ones.
  server.set_fallback(
      "/main",
      Answer::html(
          200, page(fmt::format(
                   "<script>report('main');"
                   "window.__NRV_INTERNALS__.invoke('ping', {{}}).then(function () {{"
                   "  window.open('http://localhost:{}/popup', 'popup', 'width=300,height=200');"
                   "}});</script>",
                   server.port()))));
  // The popup reports whether it can see its opener, then tries "ping". Being judged by its own
  // "localhost" origin, the ping is refused, and the page closes itself once the refusal is
  // reported.
  server.set_fallback(
      "/popup",
      Answer::html(200, page("<script>"
                             "report('popup-opener:' + (window.opener !== null));"
                             "window.__NRV_INTERNALS__.invoke('ping', {}).then("
                             "  function (v) { report('popup-ping:' + v); },"
                             "  function (e) { report('popup-ping-refused').then(function () { "
                             "window.close(); }); });"
                             "</script>")));

  Awaited<bool> popup_destroyed;
  run(
      [&](App& app) {
        WindowBuilder builder("main", server.url("/main"));
        // Every new-window request is built as a window labelled "popup" with the requested URL
        // and features. Returning nullopt instead would refuse the popup.
        builder.on_new_window(
            [&, app](const NewWindowRequest& request) -> std::optional<WebviewWindow> {
              WindowBuilder popup("popup", request.url);
              popup.window_features(request.features);
              auto built = app.build_window(std::move(popup));
              if (!built) {
                ADD_FAILURE() << built.error();
                return std::nullopt;
              }
              // The Destroyed event tells the driving thread that `window.close()` really took the
              // popup down.
              built->on_window_event([&](const WebviewWindow&, const WindowEvent& event) {
                if (event.kind == WindowEvent::Kind::Destroyed) {
                  popup_destroyed.set(true);
                }
              });
              return *built;
            });
        auto window = app.build_window(std::move(builder));
        ASSERT_TRUE(window.has_value()) << window.error();
      },
      [&](App) {
        // "true" shows the opener link was kept even though the application built the popup window
        // itself.
        EXPECT_EQ(wait_for_report(server, "popup-opener:"), "popup-opener:true");
        EXPECT_EQ(wait_for_report(server, "popup-ping"), "popup-ping-refused");
        EXPECT_EQ(popup_destroyed.wait(), true);
      });

  // Only the main page's call reached the application; the popup's was refused as its own.
  const auto made = calls_snapshot();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].window, "main");
}

// Each address of a load, the one a server's redirect sends it on to included, is judged and
// then reported started before anything of it is shown: a page-load handler that sends the
// window elsewhere at that point keeps the page from running, and that load never finishes.
TEST_F(WebWindowGuiTest, EachAddressIsJudgedThenStartedAndALoadSentElsewhereNeverShows) {
  // /jump redirects to `away` on the other origin; the Started handler then sends the window to
  // /home.
  const std::string main_page = server.url("/main");
  const std::string jump = server.url("/jump");
  const std::string away = other_origin("/away");
  const std::string home = server.url("/home");
  server.set_fallback("/report", Answer::empty(204));
  server.set_fallback("/main", Answer::html(200, page("<p>main</p>")));
  server.set_fallback("/jump", Answer::redirect(302, away));
  server.set_fallback("/away", Answer::html(200, page("<script>report('away ran');</script>")));
  server.set_fallback("/home", Answer::html(200, page("<p>home</p>")));
  std::mutex seen_mutex;
  std::condition_variable seen_changed;
  std::vector<std::string> seen;
  // Keeps the order in which judgements and load events arrive, for the exact sequence checked at
  // the end.
  auto record = [&](std::string what) {
    {
      std::lock_guard lock(seen_mutex);
      seen.push_back(std::move(what));
    }
    seen_changed.notify_all();
  };
  auto wait_for_seen = [&](const std::string& what) {
    std::unique_lock lock(seen_mutex);
    return seen_changed.wait_for(
        lock, kGuiWait, [&] { return std::find(seen.begin(), seen.end(), what) != seen.end(); });
  };
  run(
      [&](App& app) {
        WindowBuilder builder("main", main_page);
        builder
            .on_navigation([&](const std::string& url) {
              record("judged " + url);
              return true;
            })
            .on_page_load([&](const WebviewWindow& window, const std::string& url,
                              PageLoadEvent event, LoadCause) {
              record((event == PageLoadEvent::Started ? "started " : "finished ") + url);
              // Navigating at Started, before anything of /away is shown, keeps its script from
              // running. The result is ignored because the test only checks the sequence that
              // follows.
              if (event == PageLoadEvent::Started && url == away) {
                (void)window.navigate(home);
              }
            });
        ASSERT_TRUE(app.build_window(std::move(builder)).has_value());
      },
      [&](App app) {
        ASSERT_TRUE(wait_for_seen("finished " + main_page));
        auto window = app.webview_window("main");
        ASSERT_TRUE(window.has_value());
        // This navigation, unlike the first page, passes through `on_navigation`.
        ASSERT_TRUE(window->navigate(jump).has_value());
        EXPECT_TRUE(wait_for_seen("finished " + home));
      });
  std::lock_guard lock(seen_mutex);
  // The redirect judges and starts /away inside the /jump load, and neither ever finishes. The
  // first page's own load was never judged.
  EXPECT_EQ(seen, (std::vector<std::string>{"started " + main_page, "finished " + main_page,
                                            "judged " + jump, "started " + jump, "judged " + away,
                                            "started " + away, "judged " + home, "started " + home,
                                            "finished " + home}));
  // No report arrived at all, so /away's script never ran.
  EXPECT_TRUE(server.requests("/report").empty());
}

TEST_F(WebWindowGuiTest, DownloadGoesWhereTheHandlerSays) {
  // The script navigates straight to the file, which starts the download with no click.
  server.set_fallback("/main", Answer::html(200, page("<a id=get href=\"/file.bin\">get</a>"
                                                      "<script>location.href = '/file.bin';"
                                                      "</script>")));
  // The attachment disposition makes the response a download of 5000 generated bytes.
  server.set_fallback("/file.bin", Answer::bytes(200, 5000)
                                       .header("content-type", "application/octet-stream")
                                       .header("content-disposition", "attachment"));
  const auto target = environment.root / "saved.bin";
  Awaited<DownloadEvent> finished;
  std::mutex proposed_mutex;
  std::optional<std::filesystem::path> proposed;
  run(
      [&](App& app) {
        WindowBuilder builder("main", server.url("/main"));
        // On Requested, the proposed destination is kept and replaced with `target`. Any other
        // event kind is taken as the end of the download.
        builder.on_download([&](const WebviewWindow&, DownloadEvent& event) {
          if (event.kind == DownloadEvent::Kind::Requested) {
            std::lock_guard lock(proposed_mutex);
            proposed = event.destination;
            event.destination = target;
          } else {
            finished.set(event);
          }
          return true;
        });
        ASSERT_TRUE(app.build_window(std::move(builder)).has_value());
      },
      [&](App) { ASSERT_TRUE(finished.wait().has_value()); });
  const auto event = finished.wait();
  ASSERT_TRUE(event.has_value());
  EXPECT_TRUE(event->success);
  EXPECT_EQ(event->url, server.url("/file.bin"));
  EXPECT_EQ(event->path, target);
  // The saved file must match byte for byte what the server generated for 5000 bytes.
  EXPECT_EQ(nrv::test::read_file(target), FakeApiServer::generated_bytes(5000));
  std::lock_guard lock(proposed_mutex);
  ASSERT_TRUE(proposed.has_value());
  // The proposed name is taken from the URL's last path segment.
  EXPECT_EQ(proposed->filename(), "file.bin");
}

TEST_F(WebWindowGuiTest, BuiltInPagesComeWithTheirPolicyAndTheBridge) {
  // An inline script without the page's nonce is stopped by the policy the local scheme sends
  // as a header; the one with the nonce runs and reaches the application.
  static const std::string index =
      "<!doctype html><html><head><script>window.unsafe = true;</script>"
      "<script nonce=\"__NRV_SCRIPT_NONCE__\">"
      "window.__NRV_INTERNALS__.invoke('ping', {unsafe: window.unsafe === true});"
      "</script></head><body>built in</body></html>";
  // This test supplies its own context, with a script policy that allows no inline scripts except,
  // as the test expects, the one carrying the page's nonce.
  AppContext context = gui_context(server);
  context.config.content_security_policy = "default-src 'self'; script-src 'self'";
  // The span points into the static string, so the bytes stay alive for the whole run.
  context.assets.files.push_back(
      {"/index.html",
       std::span(reinterpret_cast<const std::uint8_t*>(index.data()), index.size())});
  // Only locally served pages in "main" may call "ping"; the remote grant from `gui_context` is
  // replaced.
  context.grants.allowed["ping"] = {
      CommandGrant{GrantContext::local(), {"main"}, {}, std::nullopt}};
  run(
      [&](App& app) {
        auto window = app.build_window(WindowBuilder("main", std::string(kLocalOrigin) + "/"));
        ASSERT_TRUE(window.has_value()) << window.error();
      },
      [&](App) { EXPECT_TRUE(wait_for_calls(1)); }, std::move(context));
  const auto made = calls_snapshot();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].page_url, std::string(kLocalOrigin) + "/");
  // `unsafe` is false because the first inline script was blocked, which leaves `window.unsafe`
  // undefined.
  EXPECT_EQ(made[0].arguments, (nrv::Json{{"unsafe", false}}));
}

}  // namespace
}  // namespace nrv::framework::testing
