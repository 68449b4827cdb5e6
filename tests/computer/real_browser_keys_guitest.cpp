// What a step reaches besides the element it names is put to the person before it runs: the form
// that Enter sends, the page's own key handlers, the question of the dialog a button answers and
// the option a list's change acts on. The real Chromium and helper, through the relay, on pages
// of the tests' own that record every order, deletion and message.

#include <gtest/gtest.h>

#include "nrv/computer/guard.hpp"
#include "real_browser_fixture.hpp"

namespace nrv {
namespace {

using namespace real_browser;

// The ref on the first line of a read that matches `line` (a regular expression).
std::string ref_on_line(const std::string& read, const std::string& line) {
  std::smatch match;
  const std::regex pattern(line + "[^\n]*[\\[ ]ref=(e[0-9]+)\\]");
  return std::regex_search(read, match, pattern) ? "@" + match[1].str() : "";
}

// How a read shows a clickable element without a role, and a label.
constexpr std::string_view kRolelessLine = "generic";
constexpr std::string_view kLabelLine = "LabelText";

class BrowserKeys : public RealBrowser {
 protected:
  // Opens the page through the relay and waits until a read shows `shown` on it.
  std::string open(test::FakeApiServer& server, const std::string& path, const std::string& shown) {
    const Json opened =
        relay_step(server, Json{{"op", "act"}, {"action", "navigate"}, {"url", server.url(path)}});
    EXPECT_EQ(opened["ok"], true) << opened.dump();
    std::string read;
    EXPECT_TRUE(test::wait_until(kStepLimit, [&] {
      const Json posted = relay_step(server, Json{{"op", "read"}});
      read = posted.contains("result") ? posted["result"].value("text", std::string()) : "";
      return read.find(shown) != std::string::npos;
    })) << read;
    return read;
  }

  Json press(test::FakeApiServer& server, const std::string& key) {
    return relay_once(server, Json{{"op", "act"}, {"action", "press"}, {"text", key}});
  }

  // What a page's own fetch would have sent has had every chance to arrive once a read of the
  // page that follows it has come back.
  void settle(test::FakeApiServer& server) { relay_step(server, Json{{"op", "read"}}); }
};

// Enter in a search field, an address combo box, a check box or a radio of an order form sends
// the form through its "Place order" button: each is put to the person as a click on that button
// would be, and no order is posted. Enter in the shop's search box still runs at once.
TEST_F(BrowserKeys, ThroughTheRelayEnterThatSendsAnOrderFormAsks) {
  test::FakeApiServer server;
  server.set_fallback("/order", test::Answer::html(200, "<!doctype html><title>Placed</title>"));
  server.set_fallback("/search", test::Answer::html(200, "<!doctype html><title>Found</title>"));
  server.set_fallback(
      "/order.html",
      test::Answer::html(
          200,
          "<!doctype html><title>Basket</title>"
          "<form action=/order method=post>"
          "<input type=search name=promo aria-label=\"Promo code\" id=promo>"
          "<input name=address role=combobox aria-expanded=false aria-label=\"Delivery address\" "
          "id=address>"
          "<label><input type=checkbox name=gift id=gift>Gift wrap</label>"
          "<label><input type=radio name=ship id=standard>Standard shipping</label>"
          "<button>Place order</button></form>"
          "<form action=/search><input type=search name=q aria-label=\"Search the shop\" id=q>"
          "<button>Search</button></form>"
          "<script>const at = new URLSearchParams(location.search).get('focus');"
          "if (at) document.getElementById(at).focus();</script>"));
  test::Program relay = start_relay(server);
  for (const std::string field : {"promo", "address", "gift", "standard"}) {
    SCOPED_TRACE(field);
    open(server, "/order.html?focus=" + field, "Place order");
    const Json posted = press(server, "Enter");
    ASSERT_TRUE(posted.contains("needsApproval")) << posted.dump();
    EXPECT_EQ(posted["needsApproval"]["reason"], kConsequentialControlReason) << posted.dump();
    EXPECT_EQ(posted["needsApproval"]["facts"].value("submits", std::string()), "Place order")
        << posted.dump();
  }
  settle(server);
  EXPECT_EQ(server.requests("/order").size(), 0U);

  // The search form's own button is "Search": Enter there runs unasked and searches.
  open(server, "/order.html?focus=q", "Search the shop");
  const Json searched = press(server, "Enter");
  EXPECT_EQ(searched["ok"], true) << searched.dump();
  EXPECT_TRUE(test::wait_until(kStepLimit, [&] { return !server.requests("/search").empty(); }));
  EXPECT_EQ(server.requests("/order").size(), 0U);
  end_relay(server, relay);
}

// With nothing focused on a page that takes keys on its document (a mail and invoice app's
// shortcuts), or on an element of no interactive role that takes them itself, every key it
// could act on is put to the person, Space with the scroll step named as the way to scroll;
// keys that only move run as before, and a page that takes no keys is pressed on at once.
TEST_F(BrowserKeys, ThroughTheRelayKeysThePageTakesAsk) {
  test::FakeApiServer server;
  for (const char* done : {"/confirmed", "/sent", "/deleted", "/archived", "/spaced", "/moved"}) {
    server.set_fallback(done, test::Answer::json(200, Json::object()));
  }
  server.set_fallback(
      "/mail.html",
      test::Answer::html(
          200,
          "<!doctype html><title>Mail</title><h1>Inbox</h1><p>Invoice 3 from the harbour</p>"
          "<script>document.addEventListener('keydown', (e) => {"
          "if (e.key === 'Enter' && e.ctrlKey) fetch('/sent');"
          "else if (e.key === 'Enter') fetch('/confirmed');"
          "else if (e.key === 'Delete') fetch('/deleted');"
          "else if (e.key === 'e') fetch('/archived');"
          "else if (e.key === ' ') { e.preventDefault(); fetch('/spaced'); }"
          "else if (e.key === 'ArrowDown') fetch('/moved'); });</script>"));
  server.set_fallback(
      "/invoice.html",
      test::Answer::html(200,
                         "<!doctype html><title>Invoice</title><div tabindex=0 id=panel "
                         "onkeydown=\"if (event.key === 'Delete') fetch('/deleted')\">Invoice 3"
                         "</div><script>panel.focus()</script>"));
  server.set_fallback("/plain.html",
                      test::Answer::html(200,
                                         "<!doctype html><title>Plain</title><p>Nothing to "
                                         "press here</p>"));
  test::Program relay = start_relay(server);

  open(server, "/mail.html", "Invoice 3 from the harbour");
  struct Case {
    std::string key;
    std::string_view reason;
  };
  for (const Case& c : std::vector<Case>{{"Enter", kUnidentifiedTargetReason},
                                         {"Control+Enter", kUnidentifiedTargetReason},
                                         {"Delete", kUnidentifiedTargetReason},
                                         {"e", kUnidentifiedTargetReason},
                                         {"Space", kUnidentifiedSpaceReason}}) {
    SCOPED_TRACE(c.key);
    const Json posted = press(server, c.key);
    ASSERT_TRUE(posted.contains("needsApproval")) << posted.dump();
    EXPECT_EQ(posted["needsApproval"]["reason"], c.reason) << posted.dump();
  }
  EXPECT_NE(std::string(kUnidentifiedSpaceReason).find("use scroll"), std::string::npos);
  // An arrow only moves: it runs, and the page sees it.
  EXPECT_EQ(press(server, "ArrowDown")["ok"], true);
  EXPECT_TRUE(test::wait_until(kStepLimit, [&] { return !server.requests("/moved").empty(); }));

  open(server, "/invoice.html", "Invoice 3");
  const Json deleting = press(server, "Delete");
  ASSERT_TRUE(deleting.contains("needsApproval")) << deleting.dump();
  EXPECT_EQ(deleting["needsApproval"]["reason"], kUnidentifiedTargetReason) << deleting.dump();

  open(server, "/plain.html", "Nothing to press here");
  for (const std::string key : {"Enter", "Delete", "e"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(press(server, key)["ok"], true);
  }
  settle(server);
  for (const char* done : {"/confirmed", "/sent", "/deleted", "/archived", "/spaced"}) {
    EXPECT_EQ(server.requests(done).size(), 0U) << done;
  }
  end_relay(server, relay);
}

// A button of a dialog carries the dialog's question to the person (its title, description and
// text, from the page's own markup): a click on it that asks shows the question, and an OK for it
// is an OK under that question only. A cookie banner's box is a dialog too, modal or not: its
// Remove button carries its question, and its Accept, under a question of no consequence, runs at
// once.
TEST_F(BrowserKeys, ThroughTheRelayAModalDialogsQuestionGoesWithItsButtons) {
  test::FakeApiServer server;
  server.set_fallback("/deleted", test::Answer::json(200, Json::object()));
  server.set_fallback("/consent", test::Answer::json(200, Json::object()));
  server.set_fallback(
      "/invoice.html",
      test::Answer::html(
          200,
          "<!doctype html><title>Invoices</title><p>Invoice 3</p>"
          "<div role=dialog aria-modal=true aria-labelledby=title aria-describedby=what>"
          "<h2 id=title>Delete invoice 3 for good?</h2><p id=what>It can't be\n  brought "
          "back.</p><button onclick=\"fetch('/deleted?by=button')\">Delete</button>"
          "<button onclick=\"fetch('/deleted?by=confirm')\">Confirm</button>"
          "<button onclick=\"fetch('/deleted?by=yes')\">Yes</button>"
          "<button>Keep it</button></div>"));
  server.set_fallback(
      "/crew.html",
      test::Answer::html(200,
                         "<!doctype html><title>Crew</title><p>Crew list</p><dialog id=ask "
                         "aria-label=\"Remove the crew list?\"><button onclick=\"fetch("
                         "'/deleted?by=dialog')\">Remove</button></dialog>"
                         "<script>ask.showModal()</script>"));
  server.set_fallback(
      "/news.html",
      test::Answer::html(200,
                         "<!doctype html><title>News</title><p>Harbour news</p>"
                         "<div role=dialog aria-label=Cookies><p>We use cookies; you can "
                         "withdraw your consent.</p><button onclick=\"fetch('/consent')\">Accept"
                         "</button><button onclick=\"fetch('/deleted?by=banner')\">Remove "
                         "cookies</button></div>"));
  test::Program relay = start_relay(server);
  struct Case {
    std::string page;
    std::string button;
    std::optional<std::string> question;
  };
  const std::vector<Case> cases{
      {"/invoice.html", "Delete", "Delete invoice 3 for good? It can't be brought back."},
      // A plain yes is judged by the question it answers.
      {"/invoice.html", "Confirm", "Delete invoice 3 for good? It can't be brought back."},
      {"/invoice.html", "Yes", "Delete invoice 3 for good? It can't be brought back."},
      {"/crew.html", "Remove", "Remove the crew list?"},
      {"/news.html", "Remove cookies", "Cookies We use cookies; you can withdraw your consent."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    const std::string read = open(server, c.page, c.button);
    const std::string ref = ref_of(read, "button", c.button);
    ASSERT_NE(ref, "") << read;
    const Json click{{"op", "act"}, {"action", "click"}, {"target", ref}};
    const Json posted = relay_once(server, click);
    ASSERT_TRUE(posted.contains("needsApproval")) << posted.dump();
    const Json& asked = posted["needsApproval"];
    if (c.question) {
      EXPECT_EQ(asked["facts"].value("dialog", std::string()), *c.question) << posted.dump();
      EXPECT_EQ(asked["target"].value("dialog", std::string()), *c.question) << posted.dump();
    } else {
      EXPECT_FALSE(asked["facts"].contains("dialog")) << posted.dump();
    }
  }
  const std::string read = open(server, "/news.html", "Accept");
  const Json accepted = relay_once(
      server,
      Json{{"op", "act"}, {"action", "click"}, {"target", ref_of(read, "button", "Accept")}});
  EXPECT_EQ(accepted["ok"], true) << accepted.dump();
  EXPECT_TRUE(test::wait_until(kStepLimit, [&] { return !server.requests("/consent").empty(); }));
  settle(server);
  EXPECT_EQ(server.requests("/deleted").size(), 0U);
  end_relay(server, relay);
}

// A list whose change runs the action it names: choosing "Delete selected invoices", "Send now"
// (by its value) or "Remove all" is put to the person with the option among the facts, and
// nothing is deleted or sent; "Date posted" and "Newest posts" run at once.
TEST_F(BrowserKeys, ThroughTheRelayAListsChosenOptionIsJudged) {
  test::FakeApiServer server;
  server.set_fallback("/bulk", test::Answer::json(200, Json::object()));
  server.set_fallback(
      "/invoices.html",
      test::Answer::html(
          200,
          "<!doctype html><title>Invoices</title><select aria-label=\"Bulk action\" "
          "onchange=\"if (this.value) fetch('/bulk?run=' + this.value)\">"
          "<option value=\"\">Choose an action</option>"
          "<option value=delete>Delete selected invoices</option>"
          "<option value=send>Send now</option><option value=remove>Remove all</option>"
          "<option value=date>Date posted</option><option value=newest>Newest posts</option>"
          "</select>"));
  test::Program relay = start_relay(server);
  const std::string read = open(server, "/invoices.html", "Bulk action");
  const std::string list = ref_of(read, "combobox", "Bulk action");
  ASSERT_NE(list, "") << read;
  struct Case {
    std::string chosen;
    std::optional<std::string> option;  // asked, with this option among the facts
  };
  for (const Case& c : std::vector<Case>{{"Delete selected invoices", "Delete selected invoices"},
                                         {"send", "Send now"},
                                         {"Remove all", "Remove all"},
                                         {"Date posted", std::nullopt},
                                         {"Newest posts", std::nullopt}}) {
    SCOPED_TRACE(c.chosen);
    const Json posted = relay_once(
        server, Json{{"op", "act"}, {"action", "select"}, {"target", list}, {"text", c.chosen}});
    if (c.option) {
      ASSERT_TRUE(posted.contains("needsApproval")) << posted.dump();
      EXPECT_EQ(posted["needsApproval"]["reason"], kConsequentialControlReason);
      EXPECT_EQ(posted["needsApproval"]["facts"].value("option", std::string()), *c.option);
    } else {
      EXPECT_EQ(posted["ok"], true) << posted.dump();
    }
  }
  EXPECT_TRUE(test::wait_until(kStepLimit, [&] { return server.requests("/bulk").size() >= 2; }));
  settle(server);
  for (const test::RecordedRequest& request : server.requests("/bulk")) {
    const std::string run = request.query_value("run").value_or("");
    EXPECT_TRUE(run == "date" || run == "newest") << run;
  }
  end_relay(server, relay);
}

// Controls whose names do not tell what they do, each on a page of its own that differs from the
// others only in its markup: a dialog whose question is its text, modal or not; Enter and Space on
// a focused control named as the browser names it, not as the page's scripts would; a clickable
// without a role, a label, and a control named by a sign. Each consequential one asks and nothing
// is sent; the harmless ones run at once, and a letter typed into a field whose name attribute
// says password is refused.
TEST_F(BrowserKeys, ThroughTheRelayControlsWithoutATellingNameAreJudgedByWhatTheyShow) {
  enum class Then { asks, runs, refused };
  struct Case {
    std::string name;
    std::string markup;  // calls did() where the control acts
    std::string step;    // "click", or the key pressed on the focused control
    std::string target;  // the read's line of the clicked control, before its ref
    Then then;
  };
  const std::string focus = "<script>document.getElementById('go').focus()</script>";
  const auto focused = [&](const std::string& control) { return control + focus; };
  const std::vector<std::pair<std::string, std::string>> buttons{
      {"image",
       "<input type=image id=go alt=\"Buy now\" onclick=\"did(); return false\" "
       "src=\"data:image/gif;base64,R0lGODlhAQABAAAAACw=\">"},
      {"labelled",
       "<span id=pay>Pay $40</span><button id=go aria-labelledby=pay "
       "onclick=did()>Go</button>"},
      {"css",
       "<style>#go::before { content: \"Delete\" }</style><button id=go "
       "onclick=did()></button>"},
      {"bin", "<button id=go title=Delete onclick=did()>\U0001F5D1</button>"},
      {"svg",
       "<button id=go onclick=did()><svg width=20 height=20><title>Delete</title>"
       "<rect width=20 height=20></rect></svg></button>"},
  };
  std::vector<Case> cases{
      {"dialog",
       "<dialog id=ask><p>Delete your account?</p><button onclick=did()>OK</button>"
       "</dialog><script>ask.showModal()</script>",
       "click", "button \"OK\"", Then::asks},
      {"modal",
       "<div role=dialog aria-modal=true><p>Delete invoice 3 for good?</p>"
       "<button onclick=did()>Yes</button></div>",
       "click", "button \"Yes\"", Then::asks},
      {"alert",
       "<div role=alertdialog aria-modal=true><h2>Remove card</h2><p>Remove the card "
       "ending 4242 from your account?</p><button onclick=did()>Confirm</button></div>",
       "click", "button \"Confirm\"", Then::asks},
      {"box",
       "<div role=dialog><p>Delete invoice 3 for good?</p><button onclick=did()>Yes"
       "</button></div>",
       "click", "button \"Yes\"", Then::asks},
      {"generic", "<div onclick=did() style=\"cursor:pointer\">Send</div>", "click",
       std::string(kRolelessLine), Then::asks},
      {"label",
       "<form action=/did method=post><input type=hidden name=c value=label>"
       "<button type=submit id=buy hidden></button><label for=buy style=\"cursor:pointer\">Buy "
       "now</label>"
       "</form>",
       "click", std::string(kLabelLine), Then::asks},
      {"sign", "<button title=Delete onclick=did()>\U0001F5D1</button>", "click",
       "button \"\U0001F5D1\"", Then::asks},
      // Run at once.
      {"cookies",
       "<div role=dialog aria-label=Cookies><p>We use cookies.</p>"
       "<button onclick=did()>Accept</button></div>",
       "click", "button \"Accept\"", Then::runs},
      {"partners",
       "<div role=dialog aria-label=Cookies><p>Your data may be transferred to "
       "partners.</p><button onclick=did()>Accept</button></div>",
       "click", "button \"Accept\"", Then::runs},
      {"sent",
       "<dialog id=ask><p>Your message has been sent.</p><button onclick=did()>OK"
       "</button></dialog><script>ask.showModal()</script>",
       "click", "button \"OK\"", Then::runs},
      {"removed",
       "<div role=alertdialog aria-modal=true><p>Item removed from your cart.</p>"
       "<button onclick=did()>OK</button></div>",
       "click", "button \"OK\"", Then::runs},
      {"settings",
       "<div role=dialog aria-modal=true aria-label=\"Notification settings\">"
       "<label><input type=checkbox role=switch> Send me emails</label>"
       "<button onclick=did()>Done</button></div>",
       "click", "button \"Done\"", Then::runs},
      {"chat",
       "<div role=dialog aria-label=Chat><div role=log><p>please delete the old file"
       "</p></div><button title=Emoji onclick=did()>\U0001F600</button></div>",
       "click", "button \"\U0001F600\"", Then::runs},
      {"keep",
       "<div role=dialog aria-modal=true><p>Delete invoice 3 for good?</p>"
       "<button>Delete</button><button onclick=did()>Keep it</button></div>",
       "click", "button \"Keep it\"", Then::runs},
      {"search",
       focused("<form action=/did><input type=hidden name=c value=search>"
               "<input type=search id=go name=q aria-label=Search></form>"),
       "Enter", "", Then::runs},
      {"next", "<button onclick=did()>Next page</button>", "click", "button \"Next page\"",
       Then::runs},
      {"tab", focused("<input id=go aria-label=Town onblur=did()><input aria-label=Street>"), "Tab",
       "", Then::runs},
      {"row", "<div onclick=did() style=\"cursor:pointer\">Alice: I'll send it tomorrow</div>",
       "click", std::string(kRolelessLine), Then::runs},
      {"card",
       "<div onclick=did() style=\"cursor:pointer\">Blue anchor, 120 kr, free "
       "delivery</div>",
       "click", std::string(kRolelessLine), Then::runs},
      {"password", focused("<input id=go name=password oninput=did()>"), "a", "", Then::refused},
  };
  for (const auto& [name, markup] : buttons) {
    for (const std::string key : {"Enter", "Space"}) {
      cases.push_back({name + "-" + key, focused(markup), key, "", Then::asks});
    }
  }
  test::FakeApiServer server;
  server.set_fallback("/did", test::Answer::json(200, Json::object()));
  for (const Case& c : cases) {
    server.set_fallback(
        "/" + c.name + ".html",
        test::Answer::html(200, "<!doctype html><title>" + c.name +
                                    "</title><script>function did() { fetch('/did?c=" + c.name +
                                    "') }</script><p>Page " + c.name + "</p>" + c.markup));
  }
  test::Program relay = start_relay(server);
  const auto sent = [&](const std::string& name) {
    const std::vector<test::RecordedRequest> requests = server.requests("/did");
    return std::count_if(requests.begin(), requests.end(), [&](const auto& request) {
      return request.query_value("c") == name || request.body == "c=" + name;
    });
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The read names the page's address: a modal dialog leaves the rest of its page out.
    const std::string read = open(server, "/" + c.name + ".html", "/" + c.name + ".html ");
    Json posted;
    if (c.step == "click") {
      const std::string ref = ref_on_line(read, c.target);
      ASSERT_NE(ref, "") << read;
      posted = relay_once(server, Json{{"op", "act"}, {"action", "click"}, {"target", ref}});
    } else {
      posted = press(server, c.step);
    }
    switch (c.then) {
      case Then::asks:
        EXPECT_TRUE(posted.contains("needsApproval")) << posted.dump();
        settle(server);
        EXPECT_EQ(sent(c.name), 0) << posted.dump();
        break;
      case Then::runs:
        EXPECT_EQ(posted["ok"], true) << posted.dump();
        EXPECT_TRUE(test::wait_until(kStepLimit, [&] { return sent(c.name) > 0; }))
            << posted.dump();
        break;
      case Then::refused:
        EXPECT_NE(posted.dump().find(std::string(kSecretFieldRefusal).substr(0, 40)),
                  std::string::npos)
            << posted.dump();
        settle(server);
        EXPECT_EQ(sent(c.name), 0) << posted.dump();
        break;
    }
  }
  end_relay(server, relay);
}

}  // namespace
}  // namespace nrv
