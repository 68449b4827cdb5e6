// The private browser with the real Chromium and the pinned agent-browser helper, on a page whose
// script never yields: the step that meets it says so, the steps on it after are refused at once,
// and the browser's other tabs, its tab list and a navigation or a close of that tab go on.

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "nrv/base/json.hpp"
#include "nrv/computer/browser_page.hpp"
#include "nrv/computer/web_pages_only.hpp"
#include "real_browser_fixture.hpp"

namespace nrv {
namespace {

using namespace real_browser;

std::string not_answering(const std::string& tab) {
  return fmt::format(fmt::runtime(kTabNotAnswering), tab);
}

TEST_F(RealBrowser, AClickThatHangsItsPageCostsThatStepAndTheBrowserGoesOn) {
  const std::string site = serve({
      {"spin.html",
       "<!doctype html><title>Spin</title><button onclick=\"for(;;){}\">Spin</button>"},
      {"other.html", "<!doctype html><title>Other</title><p>Other page</p>"},
  });
  ASSERT_EQ(act({{"action", "navigate"}, {"url", site + "/spin.html"}})["isError"], false);
  const std::string snapshot = page_step(Json{{"op", "read"}})["text"];
  const std::string spin = ref_of(snapshot, "button", "Spin");
  ASSERT_NE(spin, "") << snapshot;

  // The step that met the page says that the page stopped answering, once.
  const Json clicked = act({{"action", "click"}, {"target", spin}});
  const std::string said = clicked.value("text", std::string());
  EXPECT_EQ(clicked["isError"], true) << said;
  EXPECT_EQ(said,
            fmt::format(fmt::runtime(kTabStoppedAnswering), "t1") + std::string(kMayHaveHappened));

  // Every later step on that page is refused at once, without waiting for it again.
  for (const Json& on_page : {Json{{"op", "read"}}, Json{{"op", "read"}, {"view", "screenshot"}},
                              Json{{"op", "act"}, {"action", "click"}, {"target", spin}},
                              Json{{"op", "act"}, {"action", "press"}, {"text", "Tab"}}}) {
    SCOPED_TRACE(on_page.dump());
    const Json refused = page_step(on_page);
    EXPECT_EQ(refused["isError"], true);
    EXPECT_EQ(refused.value("text", std::string()), not_answering("t1"));
  }

  // Navigated, the tab leaves the page that hung and is read as any other.
  const Json navigated = act({{"action", "navigate"}, {"url", site + "/other.html"}});
  EXPECT_EQ(navigated["isError"], false) << navigated.dump();
  const Json read = page_step(Json{{"op", "read"}});
  EXPECT_EQ(read["isError"], false) << read.dump();
  EXPECT_NE(read.value("text", std::string()).find("Other page"), std::string::npos) << read.dump();
}

// A page that hangs behind another (here as soon as it is hidden) is found out by the program's
// own look, which the tab list takes at every page it names: the other tabs, the list, a new tab
// and the close of the hung one go on, and a switch to it is refused at once.
TEST_F(RealBrowser, ATabWhosePageHungBehindLeavesTheOtherTabsUsableAndIsClosedAsAsked) {
  const std::string site = serve({
      {"front.html", "<!doctype html><title>Front</title><button>Hello</button>"},
      {"busy.html",
       "<!doctype html><title>Busy</title><p>Busy page</p><script>"
       "document.addEventListener('visibilitychange', () => { if (document.hidden) { for (;;) {} "
       "} });</script>"},
      {"other.html", "<!doctype html><title>Other</title><p>Other page</p>"},
  });
  ASSERT_EQ(act({{"action", "navigate"}, {"url", site + "/front.html"}})["isError"], false);
  ASSERT_EQ(act({{"action", "tab_new"}, {"url", site + "/busy.html"}})["isError"], false);
  page_step(Json{{"op", "read"}, {"view", "tabs"}});
  const Json back = act({{"action", "tab_switch"}, {"tab", "t1"}});
  ASSERT_EQ(back["isError"], false) << back.dump();
  const Json listed = page_step(Json{{"op", "read"}, {"view", "tabs"}});
  EXPECT_EQ(listed["isError"], false) << listed.dump();
  EXPECT_NE(listed.value("text", std::string()).find("[t2]"), std::string::npos) << listed.dump();

  const Json switched = act({{"action", "tab_switch"}, {"tab", "t2"}});
  EXPECT_EQ(switched["isError"], true) << switched.dump();
  EXPECT_EQ(switched.value("text", std::string()),
            fmt::format(fmt::runtime(kSwitchNotAnswering), "t2", "t2"));
  const std::string snapshot = page_step(Json{{"op", "read"}}).value("text", "");
  const std::string hello = ref_of(snapshot, "button", "Hello");
  ASSERT_NE(hello, "") << snapshot;
  EXPECT_EQ(act({{"action", "click"}, {"target", hello}})["isError"], false);
  const Json opened = act({{"action", "tab_new"}, {"url", site + "/other.html"}});
  EXPECT_EQ(opened["isError"], false) << opened.dump();
  const Json other = page_step(Json{{"op", "read"}});
  EXPECT_NE(other.value("text", std::string()).find("Other page"), std::string::npos)
      << other.dump();

  const Json closed = act({{"action", "tab_close"}, {"tab", "t2"}});
  EXPECT_EQ(closed["isError"], false) << closed.dump();
  const std::string after = page_step(Json{{"op", "read"}, {"view", "tabs"}}).value("text", "");
  EXPECT_EQ(after.find("[t2]"), std::string::npos) << after;
  EXPECT_NE(after.find("[t1]"), std::string::npos) << after;
  EXPECT_NE(after.find("[t3]"), std::string::npos) << after;
}

}  // namespace
}  // namespace nrv
