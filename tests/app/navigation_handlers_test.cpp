#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "log_capture.hpp"
#include "navigation/load_watch.hpp"
#include "navigation/navigation_handlers.hpp"
#include "shell_app.hpp"
#include "windows/main_window.hpp"
#include "windows/window_policy.hpp"

namespace nrv::app {
namespace {

using framework::FakeWindow;
using framework::PageLoadEvent;

// Records the load-watch tasks the handlers start instead of running them.
struct RecordingStarter final : LoadWatchStarter {
  std::vector<LoadWatchJob> jobs;
  void start(LoadWatchJob job) override { jobs.push_back(std::move(job)); }
};

class NavigationHandlers : public test::ShellApp {
 protected:
  void SetUp() override {
    ShellApp::SetUp();
    shell = manage_shell();
    app->manage<LoadWatchStarter>(starter);
    ASSERT_TRUE(create_main_window(*app, shell->app_url).has_value());
    main = fake->window("main");
    // The first page is watched from the start.
    ASSERT_EQ(starter->jobs.size(), 1u);
    EXPECT_EQ(starter->jobs[0].generation, 1u);
    starter->jobs.clear();
  }

  // The Quick ask window as the shell builds it, with its policy and its watch.
  FakeWindow* open_quick_ask(
      const char* address = "https://app.example.com/dashboard/task-engine/chat") {
    const Url first = Url::parse(address).value();
    framework::WindowBuilder builder("quick-ask", std::string(first.href()));
    builder = attach_window_policy(*app, std::move(builder), WindowKind::QuickAsk, "quick-ask");
    builder = attach_load_watch(*app, std::move(builder), "quick-ask", first, false);
    EXPECT_TRUE(app->build_window(std::move(builder)).has_value());
    return fake->window("quick-ask");
  }

  std::string wanted(const std::string& label) {
    return std::string(watches().find(label)->wanted.copy().href());
  }

  std::shared_ptr<Shell> shell;
  std::shared_ptr<RecordingStarter> starter = std::make_shared<RecordingStarter>();
  FakeWindow* main = nullptr;
};

TEST_F(NavigationHandlers, SameOriginBecomesTheWantedAddressAndStartsAWatch) {
  EXPECT_EQ(wanted("main"), "https://app.example.com/dashboard");
  EXPECT_TRUE(main->play_navigation("https://app.example.com/dashboard/tasks?x=1"));
  EXPECT_TRUE(main->play_navigation("https://app.example.com:443/dashboard/settings"));
  EXPECT_EQ(wanted("main"), "https://app.example.com/dashboard/settings");
  EXPECT_EQ(watches().find("main")->generation.load(), 3u);
  ASSERT_EQ(starter->jobs.size(), 2u);
  EXPECT_EQ(starter->jobs[0].label, "main");
  EXPECT_EQ(starter->jobs[0].wanted.href(), "https://app.example.com/dashboard/tasks?x=1");
  EXPECT_EQ(starter->jobs[0].generation, 2u);
  EXPECT_EQ(starter->jobs[1].generation, 3u);
  EXPECT_EQ(starter->jobs[1].watch, watches().find("main"));
}

TEST_F(NavigationHandlers, EachClassGetsItsAnswer) {
  test::LogCapture log;
  const std::pair<const char*, bool> cases[] = {
      {"https://checkout.stripe.com/pay", true},
      {"https://auth.example.com/sign-in", true},
      {"mailto:help@example.com", false},
      {"tel:+15550100", false},
      {"data:text/html,hi", true},
      {"about:blank", true},
      {"nrv://files.invalid/offline.html?retry=x", true},
      {"file:///etc/passwd", false},
      {"ftp://example.com/", false},
      {"ws://app.example.com/", false},
      {"not a url", false},
  };
  for (const auto& [url, allowed] : cases) {
    NavigationState state{"main", shell->app_url.origin(), WindowKind::Main};
    EXPECT_EQ(on_navigation(*app, state, url), allowed) << url;
  }
  EXPECT_EQ(fake->opened_urls,
            (std::vector<std::string>{"mailto:help@example.com", "tel:+15550100"}));
  EXPECT_TRUE(starter->jobs.empty());
  EXPECT_EQ(watches().find("main")->generation.load(), 1u);
  EXPECT_EQ(log.lines(), "");
}

TEST_F(NavigationHandlers, ABrowserPageIsOpenedOutsideAndTheWindowGoesBack) {
  main->play_navigation("https://app.example.com/dashboard/tasks");
  starter->jobs.clear();
  EXPECT_TRUE(main->play_navigation("https://example.org/article"));
  EXPECT_EQ(fake->opened_urls, std::vector<std::string>{"https://example.org/article"});
  // Sent back to the wanted address, which is a same-origin navigation of its own.
  EXPECT_EQ(main->current_url, "https://app.example.com/dashboard/tasks");
  ASSERT_EQ(starter->jobs.size(), 1u);
  EXPECT_EQ(starter->jobs[0].wanted.href(), "https://app.example.com/dashboard/tasks");
}

// A load the server sends on to another site: at each address the navigation handler decides
// first, then the page-load handler moves the site out as soon as its load starts. The site is
// opened outside once and the window ends on an app page (or a blank one) without going round.
TEST_F(NavigationHandlers, AnAddressThatLeadsOffTheOriginIsOpenedOnceAndNeverFollowedAgain) {
  constexpr const char* kTasks = "https://app.example.com/dashboard/tasks";
  constexpr const char* kGo = "https://app.example.com/go?to=x";
  constexpr const char* kSite = "http://example.org/x";
  constexpr const char* kWarning =
      "[norvessa_desktop_lib::windows][WARN] main: the way back leads off the app's origin too; "
      "showing a blank page\n";
  struct Case {
    const char* what;
    const char* shown_first;  // a page loaded before, or none
    std::map<std::string, std::string> redirects;
    const char* followed;
    const char* ends_on;
    const char* wanted_after;
    std::string log;
  };
  const Case cases[] = {
      {"from an app page", kTasks, {{kGo, kSite}}, kGo, kTasks, kTasks, ""},
      {"through another app address first",
       kTasks,
       {{kGo, "https://app.example.com/go2"}, {"https://app.example.com/go2", kSite}},
       kGo,
       kTasks,
       kTasks,
       ""},
      {"as the window's first page",
       nullptr,
       {{kGo, kSite}},
       kGo,
       test::kTestAppUrl,
       test::kTestAppUrl,
       ""},
      {"the home page itself",
       nullptr,
       {{test::kTestAppUrl, kSite}},
       test::kTestAppUrl,
       "about:blank",
       test::kTestAppUrl,
       ""},
      {"and the way back as well",
       kTasks,
       {{kGo, kSite}, {kTasks, "https://example.net/elsewhere"}},
       kGo,
       "about:blank",
       kTasks,
       kWarning},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new main window for each case, with a trail of its own.
    main->play_close();
    ASSERT_TRUE(create_main_window(*app, shell->app_url).has_value());
    main = fake->window("main");
    ASSERT_FALSE(main->destroyed());
    if (c.shown_first != nullptr) {
      ASSERT_TRUE(main->play_navigation(c.shown_first));
    }
    fake->opened_urls.clear();
    main->redirects = c.redirects;
    test::LogCapture log;

    EXPECT_TRUE(main->play_navigation(c.followed));
    EXPECT_EQ(fake->opened_urls, std::vector<std::string>{kSite});
    EXPECT_EQ(main->current_url, c.ends_on);
    EXPECT_EQ(wanted("main"), c.wanted_after);
    EXPECT_EQ(log.lines(), c.log);
  }
}

// A window opens an origin outside at most once within the interval: later automatic attempts
// at it are logged and not opened, the window going back all the same; a load the person started
// opens, another origin opens, and once the interval has passed the origin opens again.
TEST_F(NavigationHandlers, AnOriginOpensOutsideOnceWithinTheIntervalUnlessThePersonAsks) {
  using namespace std::chrono_literals;
  using framework::LoadCause;
  constexpr const char* kTasks = "https://app.example.com/dashboard/tasks";
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(
      std::chrono::steady_clock::time_point{} + 1h);
  auto limit = std::make_shared<OutsideOpenLimit>();
  limit->now = [now] { return *now; };
  app->manage(limit);
  ASSERT_TRUE(main->play_navigation(kTasks));
  const std::string held =
      "[norvessa_desktop_lib::windows][WARN] main: https://example.org was opened outside less "
      "than 30000 ms ago; not opening it again\n";
  struct Step {
    const char* what;
    std::chrono::seconds later;
    const char* url;
    LoadCause cause;
    bool opened;
  };
  const Step steps[] = {
      {"the first attempt", 0s, "https://example.org/sign-in?state=1", LoadCause::Automatic, true},
      {"again at once", 1s, "https://example.org/sign-in?state=2", LoadCause::Automatic, false},
      {"another origin", 0s, "http://example.net/", LoadCause::Automatic, true},
      {"the person's click", 1s, "https://example.org/help", LoadCause::Person, true},
      {"again within the interval of the click", 29s, "https://example.org/x", LoadCause::Automatic,
       false},
      {"once the interval has passed", 1s, "https://example.org/y", LoadCause::Automatic, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    *now += step.later;
    fake->opened_urls.clear();
    test::LogCapture log;
    EXPECT_TRUE(main->play_navigation(step.url, step.cause));
    EXPECT_EQ(fake->opened_urls,
              step.opened ? std::vector<std::string>{step.url} : std::vector<std::string>{});
    EXPECT_EQ(log.lines(), step.opened ? "" : held);
    EXPECT_EQ(main->current_url, kTasks);
  }
  EXPECT_EQ(kOutsideOpenInterval, 30s);
}

// Besides the interval of each origin, a window makes at most a few automatic opens outside
// within the span, whatever their origins; the person's own opens are neither held back nor
// counted. A refusal is logged once for its origin within the interval, and too many opens once
// within the span, so that a page that keeps trying cannot fill the log.
TEST_F(NavigationHandlers, AWindowOpensAFewPagesOutsideASpanAndLogsEachRefusalOnce) {
  using namespace std::chrono_literals;
  using framework::LoadCause;
  constexpr const char* kTasks = "https://app.example.com/dashboard/tasks";
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(
      std::chrono::steady_clock::time_point{} + 1h);
  auto limit = std::make_shared<OutsideOpenLimit>();
  limit->now = [now] { return *now; };
  app->manage(limit);
  ASSERT_TRUE(main->play_navigation(kTasks));
  const auto held = [](const std::string& origin) {
    return "[norvessa_desktop_lib::windows][WARN] main: " + origin +
           " was opened outside less than 30000 ms ago; not opening it again\n";
  };
  const auto too_many = [](const std::string& origin) {
    return "[norvessa_desktop_lib::windows][WARN] main: 3 pages were opened outside within 60000 "
           "ms; not opening " +
           origin + " nor further ones for now\n";
  };
  struct Step {
    const char* what;
    std::chrono::seconds later;
    std::string origin;
    LoadCause cause;
    bool opened;
    std::string log;
  };
  const Step steps[] = {
      {"a first origin", 0s, "http://127.0.0.2", LoadCause::Automatic, true, ""},
      {"a second", 1s, "http://127.0.0.3", LoadCause::Automatic, true, ""},
      {"a third", 1s, "http://127.0.0.4", LoadCause::Automatic, true, ""},
      {"a fourth", 1s, "http://127.0.0.5", LoadCause::Automatic, false,
       too_many("http://127.0.0.5")},
      {"a fifth", 1s, "http://127.0.0.6", LoadCause::Automatic, false, ""},
      {"the person's click", 1s, "http://127.0.0.7", LoadCause::Person, true, ""},
      {"the first again", 1s, "http://127.0.0.2", LoadCause::Automatic, false,
       held("http://127.0.0.2")},
      {"the first once more", 1s, "http://127.0.0.2", LoadCause::Automatic, false, ""},
      {"a minute after the third", 56s, "http://127.0.0.8", LoadCause::Automatic, true, ""},
      {"and another", 0s, "http://127.0.0.9", LoadCause::Automatic, true, ""},
      {"and a third", 0s, "http://127.0.0.10", LoadCause::Automatic, true, ""},
      {"one too many again", 0s, "http://127.0.0.11", LoadCause::Automatic, false,
       too_many("http://127.0.0.11")},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    *now += step.later;
    fake->opened_urls.clear();
    test::LogCapture log;
    const std::string url = step.origin + "/page";
    EXPECT_TRUE(main->play_navigation(url, step.cause));
    EXPECT_EQ(fake->opened_urls,
              step.opened ? std::vector<std::string>{url} : std::vector<std::string>{});
    EXPECT_EQ(log.lines(), step.log);
    EXPECT_EQ(main->current_url, kTasks);
  }
  EXPECT_EQ(kOutsideOpensPerSpan, 3u);
  EXPECT_EQ(kOutsideOpenSpan, 60s);
}

TEST_F(NavigationHandlers, AFailingOpenerLogsOneWarning) {
  test::LogCapture log;
  fake->failing_open = "no handler";
  EXPECT_FALSE(main->play_navigation("mailto:a@example.com"));
  EXPECT_EQ(log.lines(), "[norvessa_desktop_lib::windows][WARN] open external: no handler\n");
}

TEST_F(NavigationHandlers, QuickAskKeepsTheChatAndHandsEverythingElseToTheMainWindow) {
  auto* quick = open_quick_ask();
  quick->visible = true;
  EXPECT_TRUE(quick->play_navigation("https://app.example.com/dashboard/task-engine/chat/7"));
  EXPECT_EQ(wanted("quick-ask"), "https://app.example.com/dashboard/task-engine/chat/7");
  ASSERT_EQ(starter->jobs.size(), 1u);

  EXPECT_FALSE(quick->play_navigation("https://app.example.com/dashboard/settings"));
  // The hand-off ran on the event loop: the main window shows the page, Quick ask hides.
  EXPECT_EQ(main->current_url, "https://app.example.com/dashboard/settings");
  EXPECT_TRUE(main->visible);
  EXPECT_FALSE(quick->visible);
  // A cancelled navigation is not Quick ask's wanted address and is not watched there.
  EXPECT_EQ(wanted("quick-ask"), "https://app.example.com/dashboard/task-engine/chat/7");
  EXPECT_EQ(watches().find("quick-ask")->generation.load(), 1u);
  ASSERT_EQ(starter->jobs.size(), 2u);
  EXPECT_EQ(starter->jobs[1].label, "main");
}

TEST_F(NavigationHandlers, HandOffCreatesTheMainWindowWhenItWasClosed) {
  auto* quick = open_quick_ask();
  main->play_close();
  EXPECT_FALSE(quick->play_navigation("https://app.example.com/dashboard"));
  auto* reopened = fake->window("main");
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(reopened->spec().url, "https://app.example.com/dashboard");
}

TEST_F(NavigationHandlers, SignInFinishingElsewhereHidesAndBlanksQuickAsk) {
  auto* quick = open_quick_ask();
  quick->visible = true;
  quick->play_page_load("https://app.example.com/sign-in", PageLoadEvent::Finished);
  EXPECT_TRUE(quick->visible);  // inside Quick ask itself: nothing

  main->play_page_load("https://app.example.com/sign-inside", PageLoadEvent::Finished);
  EXPECT_TRUE(quick->visible);
  main->play_page_load("https://auth.example.com/sign-in", PageLoadEvent::Finished);
  EXPECT_TRUE(quick->visible);

  main->play_page_load("https://app.example.com/sign-up/verify?x=1", PageLoadEvent::Finished);
  EXPECT_FALSE(quick->visible);
  EXPECT_EQ(quick->current_url, "about:blank");
}

TEST_F(NavigationHandlers, AWindowWithoutAWatchStillNavigates) {
  watches().forget("main");
  EXPECT_TRUE(main->play_navigation("https://app.example.com/dashboard/x"));
  EXPECT_TRUE(starter->jobs.empty());
}

TEST_F(NavigationHandlers, OnlyWebAddressesAreWatched) {
  EXPECT_TRUE(main->play_navigation("blob:https://app.example.com/1234"));
  EXPECT_EQ(wanted("main"), "blob:https://app.example.com/1234");
  // Recorded, so older tasks stand down, but not probed.
  EXPECT_EQ(watches().find("main")->generation.load(), 2u);
  EXPECT_TRUE(starter->jobs.empty());
}

}  // namespace
}  // namespace nrv::app
