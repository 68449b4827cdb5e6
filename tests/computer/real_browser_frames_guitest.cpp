// Frames and a page's history in the private browser: a read of frames nested deep says where it
// stops, and a reload that would send a form again asks first. The real Chromium
// and helper, on pages of the tests' own that record what reached them.

#include <gtest/gtest.h>

#include "nrv/computer/browser_page.hpp"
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

// Same-origin frames nested five deep: the read says where it stops rather than showing the
// frame it did not read as empty.
TEST_F(BrowserFrames, AReadOfFramesNestedFiveDeepSaysWhereItStops) {
  std::vector<std::pair<std::string, std::string>> pages;
  constexpr int kLevels = 5;
  for (int level = 1; level <= kLevels; ++level) {
    std::string page = "<!doctype html><title>Level " + std::to_string(level) +
                       "</title><p>Level " + std::to_string(level) + " deck</p>";
    page += level < kLevels ? "<iframe width=700 height=400 src=level" + std::to_string(level + 1) +
                                  ".html></iframe>"
                            : "<label>Deep berth <input id=berth></label>";
    pages.emplace_back("level" + std::to_string(level) + ".html", std::move(page));
  }
  pages.emplace_back("top.html",
                     "<!doctype html><title>Top</title><iframe width=900 height=600 "
                     "src=level1.html></iframe>");
  const std::string site = serve(pages);
  ASSERT_EQ(act({{"action", "navigate"}, {"url", site + "/top.html"}})["isError"], false);
  std::string read;
  ASSERT_TRUE(test::wait_until(kStepLimit, [&] {
    read = page_step(Json{{"op", "read"}}).value("text", std::string());
    return read.find("Level 1 deck") != std::string::npos;
  })) << read;
  // The frame inside the first one is where the read stops: it says so below that frame.
  const std::regex stop(
      "\n  - Iframe \\[ref=e[0-9]+\\]\n    - note: what this frame holds, if "
      "anything, was not read");
  EXPECT_TRUE(std::regex_search(read, stop)) << read;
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
