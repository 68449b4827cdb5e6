// The private browser with the real Chromium and the pinned agent-browser helper, on pages that
// move on while a step acts on them or give no page at all.

#include <gtest/gtest.h>

#include <iostream>
#include <regex>
#include <string>

#include "nrv/base/json.hpp"
#include "nrv/computer/browser_page.hpp"
#include "nrv/test/fake_api_server.hpp"
#include "real_browser_fixture.hpp"

namespace nrv {
namespace {

using namespace real_browser;

// The value a snapshot shows for the textbox of that name ("" when it shows none).
std::string field_value(const std::string& snapshot, const std::string& name) {
  std::smatch match;
  const std::regex line("textbox \"" + name + "\"[^\n]*?\\]: ([^\n]*)\n");
  return std::regex_search(snapshot, match, line) ? match[1].str() : "";
}

// Typing stops where the page moves on, the field loses the focus or goes away: the rest is typed
// nowhere, and the answer says how much was typed, why the rest was not and where the tab is.
TEST_F(RealBrowser, TypingStopsWhereThePageMovesOn) {
  const std::string site = serve({
      {"pay.html",
       "<!doctype html><title>Pay</title><form action=sent.html>"
       "<label for=code>Code</label><input id=code name=code "
       "oninput=\"if(this.value.length==3)this.form.submit()\"></form>"},
      {"sent.html",
       "<!doctype html><title>Sent</title><label for=amount>Amount to send</label>"
       "<input id=amount autofocus>"},
      {"hop.html",
       "<!doctype html><title>Hop</title><label for=first>First</label><input id=first "
       "oninput=\"if(this.value.length==2)second.focus()\">"
       "<label for=second>Second</label><input id=second>"},
      {"gone.html",
       "<!doctype html><title>Gone</title><label for=brief>Brief</label><input id=brief "
       "oninput=\"if(this.value.length==2){const next=document.createElement('input');"
       "next.setAttribute('aria-label','Next');document.body.append(next);next.focus();"
       "this.remove()}\">"},
  });
  struct Case {
    std::string page, field, typed, why, tab_at, untouched;
  };
  const std::vector<Case> cases{
      {"/pay.html", "Code", "123", "the page moved on", "the tab is at \"Sent\"", "Amount to send"},
      {"/hop.html", "First", "12", "the field lost the focus", "the tab is at \"Hop\"", "Second"},
      {"/gone.html", "Brief", "12", "the field went away", "the tab is at \"Gone\"", "Next"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    ASSERT_EQ(act({{"action", "navigate"}, {"url", site + c.page}})["isError"], false);
    const std::string snapshot = page_step(Json{{"op", "read"}})["text"];
    const std::string ref = ref_of(snapshot, "textbox", c.field);
    ASSERT_NE(ref, "") << snapshot;
    const Json typed = act({{"action", "type"}, {"target", ref}, {"text", "12345678"}});
    const std::string text = typed.value("text", std::string());
    EXPECT_EQ(typed["isError"], true) << text;
    EXPECT_TRUE(text.starts_with("Typed " + std::to_string(c.typed.size()) +
                                 " of 8 characters (\"" + c.typed + "\"), then " + c.why))
        << text;
    EXPECT_NE(text.find(c.tab_at), std::string::npos) << text;
    // The answer knows what happened: nothing in it is left uncertain.
    EXPECT_FALSE(text.ends_with(kMayHaveHappened)) << text;
    const std::string after = page_step(Json{{"op", "read"}})["text"];
    EXPECT_EQ(field_value(after, c.untouched), "") << after;
  }
}

// A step whose page moves on to another document as it acts says where the tab is now and why
// the element is gone, rather than that the element could not be found; it may have happened.
TEST_F(RealBrowser, AStepWhosePageMovedOnSaysWhereTheTabIs) {
  const std::string site = serve({
      {"order.html",
       "<!doctype html><title>Order</title><form action=placed.html>"
       "<label for=day>Delivery day</label><select id=day name=day "
       "onchange=\"this.form.submit()\"><option value=mon>Monday</option>"
       "<option value=tue>Tuesday</option></select>"
       "<label for=gift>Gift wrap</label><input type=checkbox id=gift name=gift "
       "onchange=\"this.form.submit()\">"
       "<label for=note>Note</label><input id=note name=note "
       "oninput=\"this.form.submit()\"></form>"},
      {"placed.html", "<!doctype html><title>Order placed</title><h1>Thanks</h1>"},
  });
  struct Case {
    std::string action, role, name, text, why;
  };
  const std::vector<Case> cases{
      {"select", "combobox", "Delivery day", "Tuesday", "a list whose choice sends its form"},
      {"fill", "textbox", "Note", "ring twice", "a field whose change sends its form"},
      {"click", "checkbox", "Gift wrap", "", "the click may have led there"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    ASSERT_EQ(act({{"action", "navigate"}, {"url", site + "/order.html"}})["isError"], false);
    const std::string snapshot = page_step(Json{{"op", "read"}})["text"];
    const std::string ref = ref_of(snapshot, c.role, c.name);
    ASSERT_NE(ref, "") << snapshot;
    Json arguments{{"action", c.action}, {"target", ref}};
    if (!c.text.empty()) {
      arguments["text"] = c.text;
    }
    const Json outcome = act(arguments);
    const std::string text = outcome.value("text", std::string());
    if (c.action != "select" && outcome["isError"] == false) {
      // The helper saw its step end before the page left: nothing to mend there.
      continue;
    }
    EXPECT_TRUE(text.starts_with("The page moved on to \"Order placed\" (" + site + "/placed.html"))
        << text;
    EXPECT_NE(text.find(c.why), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(kMayHaveHappened)) << text;
  }
}

// An address that answers with no page (204 No Content, 205 Reset Content) leaves the tab where
// it was, and the answer says so at once rather than as a failure that may have happened.
TEST_F(RealBrowser, AnAddressThatGivesNoPageSaysSo) {
  test::FakeApiServer server;
  server.set_fallback("/start.html",
                      test::Answer::html(200, "<!doctype html><title>Start</title><h1>Here</h1>"));
  server.set_fallback("/nothing", test::Answer::empty(204));
  server.set_fallback("/reset", test::Answer::empty(205));
  ASSERT_EQ(act({{"action", "navigate"}, {"url", server.url("/start.html")}})["isError"], false);
  for (const std::string path : {"/nothing", "/reset"}) {
    SCOPED_TRACE(path);
    const Json went = act({{"action", "navigate"}, {"url", server.url(path)}});
    EXPECT_EQ(went["isError"], false) << went.dump();
    EXPECT_EQ(went.value("text", std::string()), kAddressGaveNoPage) << went.dump();
    EXPECT_EQ(server.requests(path).size(), 1u);
    const std::string page = page_step(Json{{"op", "read"}})["text"];
    EXPECT_NE(page.find("heading \"Here\""), std::string::npos) << page;
  }
}

// A page that moves itself on again and again (a live board that loads its next state every few
// milliseconds) can take its tab back after a navigation away from it showed the page asked for:
// its own navigation, asked for before, begins after. The navigation is tried once more, and the
// answer is never done with the page it left: either the page asked for is in front, or the answer
// says that the page moved on by itself. A page that sends itself on by its script at once is no
// such page: the navigation to it is done.
TEST_F(RealBrowser, ANavigationAwayFromAPageThatMovesItselfOnIsNeverDoneWithThatPage) {
  const std::string site = serve({
      {"board.html",
       "<!doctype html><title>Live board</title><h1>Board</h1><script>"
       "const n = +(new URLSearchParams(location.search).get('n') || 0);"
       "addEventListener('load', () => setInterval(() => {"
       " location.href = 'board.html?n=' + (n + 1); }, 5));</script>"},
      {"quiet.html", "<!doctype html><title>Quiet</title><h1>Quiet page</h1>"},
      {"hop.html",
       "<!doctype html><title>Hop</title><script>location.replace('landing.html')</script>"},
      {"landing.html", "<!doctype html><title>Landing</title><h1>Landed</h1>"},
  });
  constexpr int kTries = 6;
  int replaced = 0;
  for (int attempt = 1; attempt <= kTries; ++attempt) {
    SCOPED_TRACE("try " + std::to_string(attempt));
    const Json board = act(Json{{"action", "navigate"}, {"url", site + "/board.html?n=0"}});
    // A board the try before left in front may move itself on over this navigation too.
    ASSERT_TRUE(board["isError"] == false ||
                board.value("text", "").find("moved on by itself") != std::string::npos)
        << board.dump();
    const Json left = act(Json{{"action", "navigate"}, {"url", site + "/quiet.html"}});
    const std::string said = left.value("text", "");
    if (left["isError"] == false) {
      EXPECT_NE(said.find("Quiet"), std::string::npos) << said;
      EXPECT_EQ(said.find("Live board"), std::string::npos) << said;
      const Json read = page_step(Json{{"op", "read"}});
      EXPECT_NE(read.value("text", "").find("Quiet page"), std::string::npos) << read.dump();
    } else {
      ++replaced;
      EXPECT_NE(said.find("moved on by itself"), std::string::npos) << said;
    }
  }
  std::cout << "navigations replaced twice by the page left: " << replaced << " of " << kTries
            << std::endl;
  const Json hop = act(Json{{"action", "navigate"}, {"url", site + "/hop.html"}});
  EXPECT_EQ(hop["isError"], false) << hop.dump();
  EXPECT_EQ(hop.value("text", "").find("moved on by itself"), std::string::npos) << hop.dump();
  const Json read = page_step(Json{{"op", "read"}});
  EXPECT_NE(read.value("text", "").find("Landed"), std::string::npos) << read.dump();
}

}  // namespace
}  // namespace nrv
