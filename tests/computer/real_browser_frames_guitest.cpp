// Frames and a page's history in the private browser: reads and steps by name reach frames nested
// deep, and a reload that would send a form again asks first. The real Chromium
// and helper, on pages of the tests' own that record what reached them.

#include <gtest/gtest.h>

#include "nrv/computer/browser_page.hpp"
#include "nrv/computer/page_frames.hpp"
#include "real_browser_fixture.hpp"

namespace nrv {
namespace {

using namespace real_browser;

class BrowserFrames : public RealBrowser {
 protected:
  // The text of a read through the relay, or what was posted instead.
  std::string relay_read(test::FakeApiServer& server) {
    const Json posted = relay_step(server, Json{{"op", "read"}});
    const Json* result =
        posted.is_object() && posted.contains("result") ? &posted["result"] : nullptr;
    return result != nullptr && result->is_object() && result->contains("text")
               ? (*result)["text"].get<std::string>()
               : posted.dump();
  }

  // The POST requests the server has seen on `path`.
  static std::size_t posts(const test::FakeApiServer& server, std::string_view path) {
    std::size_t count = 0;
    for (const test::RecordedRequest& request : server.requests(path)) {
      count += request.method == "POST" ? 1 : 0;
    }
    return count;
  }
};

// A page of same-origin frames nested `levels` deep, the field "Deep berth" and the button
// "Place order" in the deepest, which tell the server what was filled and pressed, and a filled
// password field: its pages by name, "top.html" the page.
std::vector<std::pair<std::string, std::string>> nested_frame_pages(int levels) {
  std::vector<std::pair<std::string, std::string>> pages;
  for (int level = 1; level <= levels; ++level) {
    std::string page = "<!doctype html><title>Level " + std::to_string(level) +
                       "</title><p>Level " + std::to_string(level) + " deck</p>";
    page += level < levels ? "<iframe width=700 height=400 src=level" + std::to_string(level + 1) +
                                 ".html></iframe>"
                           : "<label>Deep berth <input id=berth onchange=\"fetch('/berth?' + "
                             "encodeURIComponent(this.value))\"></label><button "
                             "onclick=\"fetch('/ordered')\">Place order</button><label>Berth code "
                             "<input type=password value=Harbour-Pass-5555></label>";
    pages.emplace_back("level" + std::to_string(level) + ".html", std::move(page));
  }
  pages.emplace_back("top.html",
                     "<!doctype html><title>Top</title><iframe width=900 height=600 "
                     "src=level1.html></iframe>");
  return pages;
}

// Frames nested deep: a read shows what the deepest holds, or, past the depth a read goes to,
// says below which frame it stops.
TEST_F(BrowserFrames, AReadOfFramesNestedDeepGoesToTheDeepestOrSaysWhereItStops) {
  struct Case {
    int levels;
    std::string last_read;  // the deepest level's text the read shows
    std::string not_read;   // a level's text the read leaves out, if any
  };
  const std::vector<Case> cases{
      {5, "Deep berth", ""},
      {12, "Level 10 deck", "Level 11 deck"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.levels);
    const std::string site = serve(nested_frame_pages(c.levels));
    ASSERT_EQ(act({{"action", "navigate"}, {"url", site + "/top.html"}})["isError"], false);
    std::string read;
    ASSERT_TRUE(test::wait_until(kStepLimit, [&] {
      read = page_step(Json{{"op", "read"}}).value("text", std::string());
      return read.find(c.last_read) != std::string::npos;
    })) << read;
    // The deepest frame's secret stays out of the read as the page's own would.
    EXPECT_EQ(read.find("Harbour-Pass-5555"), std::string::npos) << read;
    if (c.not_read.empty()) {
      EXPECT_EQ(read.find("- note:"), std::string::npos) << read;
      EXPECT_NE(read.find("textbox \"Berth code\""), std::string::npos) << read;
      // Every level once, each below the frame that holds it.
      for (int level = 1; level <= c.levels; ++level) {
        const std::string deck = "StaticText \"Level " + std::to_string(level) + " deck\"";
        const std::size_t at = read.find(deck);
        ASSERT_NE(at, std::string::npos) << read;
        const std::size_t line = read.rfind('\n', at);
        EXPECT_EQ(at - line - 1, static_cast<std::size_t>(2 * level + 4)) << deck << "\n" << read;
      }
    } else {
      EXPECT_EQ(read.find(c.not_read), std::string::npos) << read;
      const std::string indent(2 * 10, ' ');
      const std::regex stop("\n" + indent + "- Iframe \\[ref=e[0-9]+\\]\n" + indent + "  " +
                            std::string(kFramesNotReadNote));
      EXPECT_TRUE(std::regex_search(read, stop)) << read;
    }
    // The page's own refs still work after the read went into its frames.
    std::smatch frame;
    ASSERT_TRUE(std::regex_search(read, frame, std::regex("- Iframe \\[ref=(e[0-9]+)\\]"))) << read;
    const Json box =
        page_step(Json{{"op", "act"}, {"action", "scroll"}, {"target", "@" + frame[1].str()}});
    EXPECT_EQ(box.value("isError", true), false) << box.dump();
  }
}

// Through the relay, a fill by the name of a field in a frame nested five deep lands in it, and
// a click by name there asks first, naming the button and the frame's site. Past the depth a read
// goes to, the answer says that such frames were not searched.
TEST_F(BrowserFrames, ThroughTheRelayStepsByNameReachAFrameNestedDeep) {
  test::FakeApiServer server;
  for (auto& [name, page] : nested_frame_pages(5)) {
    server.set_fallback("/" + name, test::Answer::html(200, std::move(page)));
  }
  server.set_fallback("/berth", test::Answer::json(200, Json::object()));
  server.set_fallback("/ordered", test::Answer::json(200, Json::object()));
  test::FakeApiServer deeper;
  for (auto& [name, page] : nested_frame_pages(12)) {
    deeper.set_fallback("/" + name, test::Answer::html(200, std::move(page)));
  }
  test::Program relay = start_relay(server);
  ASSERT_EQ(relay_step(server, Json{{"op", "act"},
                                    {"action", "navigate"},
                                    {"url", server.url("/top.html")}})["ok"],
            true);
  std::string read;
  ASSERT_TRUE(test::wait_until(kStepLimit, [&] {
    read = relay_read(server);
    return read.find("Deep berth") != std::string::npos;
  })) << read;

  const Json filled = relay_step(
      server,
      Json{{"op", "act"}, {"action", "fill"}, {"target", "Deep berth"}, {"text", "Slip 9"}});
  EXPECT_EQ(filled["ok"], true) << filled.dump();
  // The page's change event tells the server once the field is left: a click elsewhere.
  const Json order{{"op", "act"}, {"action", "click"}, {"target", "Place order"}};
  const Json asked = relay_once(server, order);
  ASSERT_TRUE(asked.contains("needsApproval")) << asked.dump();
  const Json& facts = asked["needsApproval"]["facts"];
  EXPECT_EQ(facts.value("name", std::string()), "Place order") << asked.dump();
  const std::string site = server.url("/top.html").substr(0, server.url("/top.html").find("/top"));
  EXPECT_EQ(facts.value("frame", std::string()), site) << asked.dump();
  EXPECT_TRUE(server.requests("/ordered").empty());
  const Json approved = relay_once(server, order, asked["needsApproval"]["targetHash"]);
  EXPECT_EQ(approved["ok"], true) << approved.dump();
  EXPECT_TRUE(test::wait_until(kStepLimit, [&] { return !server.requests("/ordered").empty(); }));
  EXPECT_TRUE(test::wait_until(kStepLimit, [&] {
    const auto berth = server.requests("/berth");
    return !berth.empty() && berth.back().query == "Slip%209";
  }));

  // Past the depth a read goes to, the name is not searched for, and the answer says so.
  ASSERT_EQ(relay_step(server, Json{{"op", "act"},
                                    {"action", "navigate"},
                                    {"url", deeper.url("/top.html")}})["ok"],
            true);
  ASSERT_TRUE(test::wait_until(kStepLimit, [&] {
    read = relay_read(server);
    return read.find("Level 10 deck") != std::string::npos;
  })) << read;
  const Json unfound = relay_step(
      server,
      Json{{"op", "act"}, {"action", "fill"}, {"target", "Deep berth"}, {"text", "Slip 9"}});
  EXPECT_NE(unfound.dump().find(std::string(kDeepFramesNotSearched)), std::string::npos)
      << unfound.dump();
  EXPECT_TRUE(deeper.requests("/berth").empty());
  end_relay(server, relay);
}

// A reload of the page an approved order's form led to would send the order again: it asks the
// person, and nothing reaches the server until the person agrees. A reload of a page that came
// by its address runs at once.
TEST_F(BrowserFrames, ThroughTheRelayAReloadThatWouldSendAFormAgainAsksFirst) {
  test::FakeApiServer server;
  server.set_fallback("/order.html",
                      test::Answer::html(200,
                                         "<!doctype html><title>Order</title><form method=post "
                                         "action=/order><input name=rope value=2>"
                                         "<button>Place order</button></form>"));
  server.set_fallback("/order", test::Answer::html(200,
                                                   "<!doctype html><title>Thanks</title>"
                                                   "<p>Order received</p>"));
  test::Program relay = start_relay(server);

  ASSERT_EQ(relay_step(server, Json{{"op", "act"},
                                    {"action", "navigate"},
                                    {"url", server.url("/order.html")}})["ok"],
            true);
  // A page that came by its address reloads without a question.
  const Json plain = relay_once(server, Json{{"op", "act"}, {"action", "reload"}});
  EXPECT_EQ(plain["ok"], true) << plain.dump();
  const std::string snapshot = relay_read(server);
  const std::string ref = ref_of(snapshot, "button", "Place order");
  ASSERT_NE(ref, "") << snapshot;
  const Json ordered =
      relay_step(server, Json{{"op", "act"}, {"action", "click"}, {"target", ref}});
  ASSERT_EQ(ordered["ok"], true) << ordered.dump();
  std::string read;
  ASSERT_TRUE(test::wait_until(kStepLimit, [&] {
    read = relay_read(server);
    return read.find("Order received") != std::string::npos;
  })) << read;
  ASSERT_EQ(posts(server, "/order"), 1U);

  const Json reload{{"op", "act"}, {"action", "reload"}};
  const Json asked = relay_once(server, reload);
  ASSERT_TRUE(asked.contains("needsApproval")) << asked.dump();
  EXPECT_EQ(asked["needsApproval"]["facts"].value("action", std::string()), "reload")
      << asked.dump();
  EXPECT_EQ(posts(server, "/order"), 1U);

  // The person's OK sends it again.
  const Json approved = relay_once(server, reload, asked["needsApproval"]["targetHash"]);
  EXPECT_EQ(approved["ok"], true) << approved.dump();
  EXPECT_TRUE(test::wait_until(kStepLimit, [&] { return posts(server, "/order") == 2; }));
  // The page the approved reload gave came by the form as much: a further reload asks again.
  const Json again = relay_once(server, reload);
  EXPECT_TRUE(again.contains("needsApproval")) << again.dump();
  EXPECT_EQ(posts(server, "/order"), 2U);
  end_relay(server, relay);
}

}  // namespace
}  // namespace nrv
