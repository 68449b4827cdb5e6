// A page that shows a secret field's value elsewhere as well (inside a longer text, a button's or
// an image's name, another field, a drawing's text, a frame, its title and address): the real
// Chromium and helper, on pages of the tests' own, read with none of it, while prices, years and
// order numbers that merely look like a short secret stay readable.

#include <gtest/gtest.h>

#include <regex>

#include "nrv/test/fake_api_server.hpp"
#include "real_browser_fixture.hpp"

namespace nrv {
namespace {

using namespace real_browser;

class SecretCopies : public RealBrowser {
 protected:
  // The page's read, once it shows `shown`.
  std::string read_showing(const std::string& shown) {
    std::string read;
    EXPECT_TRUE(
        test::wait_until(kStepLimit,
                         [&] {
                           read = page_step(Json{{"op", "read"}}).value("text", std::string());
                           return read.find(shown) != std::string::npos;
                         }))
        << read << read_all(program_output_);
    return read;
  }
};

struct CopyCase {
  std::string page;
  std::string markup;
  // What the read must show: the text around the copy.
  std::string shown;
  // What it must not: pieces of the secret.
  std::vector<std::string> hidden;
};

// Each page holds a secret field and shows its value once more somewhere else; the pages differ
// only in where.
TEST_F(SecretCopies, AReadHidesASecretsValueInsideEveryOtherText) {
  const std::string password = "<input type=password aria-label=Password value=";
  const std::vector<CopyCase> cases{
      {"strength.html",
       password + "Alpha-Pass-1111><p>Strength of Alpha-Pass-1111: strong</p>",
       "Strength of",
       {"Pass-1111"}},
      {"button.html",
       password + "Bravo-Pass-2222><button>Copy Bravo-Pass-2222</button>",
       "Copy",
       {"Pass-2222"}},
      {"image.html",
       password + "Echo-Pass-5555><img width=40 height=40 alt=\"Echo-Pass-5555 saved\" "
                  "src=\"data:image/gif;base64,R0lGODlhAQABAAAAACw=\">",
       "saved",
       {"Pass-5555"}},
      {"kept.html",
       password + "Golf-Pass-7777><input aria-label=Kept readonly value=\"Golf-Pass-7777 (kept)\">",
       "(kept)",
       {"Pass-7777"}},
      {"drawing.html",
       "<input aria-label=\"Card number\" autocomplete=cc-number value=378282246310005>"
       "<svg width=400 height=40><text x=0 y=20>Card 3782 822463 10005</text></svg>",
       "Card",
       {"3782", "822463", "10005"}},
      {"split.html",
       "<input aria-label=\"Card number\" autocomplete=cc-number value=378282246310005>"
       "<p>Paid with 3782 <b>822463</b> 10005 today</p>",
       "today",
       {"822463", "10005"}},
      {"srcdoc.html",
       password + "Srcdoc-Pass-8080><iframe srcdoc=\"<p>Echo: Srcdoc-Pass-8080</p>\"></iframe>",
       "Echo:",
       {"Pass-8080"}},
  };
  std::vector<std::pair<std::string, std::string>> pages;
  for (const CopyCase& c : cases) {
    pages.emplace_back(c.page, "<!doctype html><title>Copies</title>" + c.markup);
  }
  const std::string site = serve(pages);
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(c.page);
    ASSERT_EQ(act(Json{{"action", "navigate"}, {"url", site + "/" + c.page}})["isError"], false);
    const std::string read = read_showing(c.shown);
    for (const std::string& piece : c.hidden) {
      EXPECT_EQ(read.find(piece), std::string::npos) << piece << "\n" << read;
    }
  }
}

// A page that writes its password into its title and its address: neither the read's first line
// nor the tab list shows it; the tab keeps its title's other words and its address's other parts.
TEST_F(SecretCopies, TheTabListAndTheReadsAddressHideASecretThePagePutThere) {
  const std::string site = serve({{"signed.html",
                                   "<!doctype html><title>Signed in with Hotel-Pass-8888</title>"
                                   "<input type=password aria-label=Password value=Hotel-Pass-8888>"
                                   "<p>Welcome aboard</p><script>history.replaceState(null, '', "
                                   "'signed.html?user=quay&token=Hotel-Pass-8888');</script>"}});
  ASSERT_EQ(act(Json{{"action", "navigate"}, {"url", site + "/signed.html"}})["isError"], false);
  const std::string read = read_showing("Welcome aboard");
  EXPECT_EQ(read.find("Pass-8888"), std::string::npos) << read;
  const Json tabs = page_step(Json{{"op", "read"}, {"view", "tabs"}});
  ASSERT_EQ(tabs["isError"], false) << tabs.dump();
  const std::string listed = tabs.value("text", std::string());
  EXPECT_EQ(listed.find("Pass-8888"), std::string::npos) << listed;
  EXPECT_NE(listed.find("Signed in with"), std::string::npos) << listed;
  EXPECT_NE(listed.find("user=quay&token="), std::string::npos) << listed;
}

// A page that writes its password into its title and address as it loads, listed before any read
// of it: the tab list shows neither, nor does the navigation's answer, in the tab itself or in
// another tab behind it.
TEST_F(SecretCopies, TheTabListHidesASecretBeforeAnyReadOfThePage) {
  const std::string page =
      "<!doctype html><title>Loading</title>"
      "<input type=password aria-label=Password value=India-Pass-9191>"
      "<script>document.title = 'Signed in with India-Pass-9191'; history.replaceState(null, "
      "'', location.pathname + '?user=quay&token=India-Pass-9191');</script>";
  const std::string site = serve({{"first.html", page}, {"second.html", page}});
  const Json navigated = act(Json{{"action", "navigate"}, {"url", site + "/first.html"}});
  ASSERT_EQ(navigated["isError"], false) << navigated.dump();
  EXPECT_EQ(navigated.dump().find("Pass-9191"), std::string::npos) << navigated.dump();
  const Json opened = act(Json{{"action", "tab_new"}, {"url", site + "/second.html"}});
  ASSERT_EQ(opened["isError"], false) << opened.dump();
  EXPECT_EQ(opened.dump().find("Pass-9191"), std::string::npos) << opened.dump();
  std::string listed;
  // The pages have run their scripts once both titles show.
  ASSERT_TRUE(test::wait_until(kStepLimit, [&] {
    const Json tabs = page_step(Json{{"op", "read"}, {"view", "tabs"}});
    listed = tabs.value("text", std::string());
    EXPECT_EQ(listed.find("Pass-9191"), std::string::npos) << listed;
    std::size_t titles = 0;
    for (std::size_t at = listed.find("Signed in with"); at != std::string::npos;
         at = listed.find("Signed in with", at + 1)) {
      ++titles;
    }
    return titles == 2;
  })) << listed;
  EXPECT_NE(listed.find("user=quay&token="), std::string::npos) << listed;
}

// A page of another site behind the tab in front that stops answering once hidden, with a
// password in its title: the tab list is given in the browser's own time for a command, that
// page's title and address left out of it, the other tab's in it.
TEST_F(SecretCopies, TheTabListLeavesOutThePagesThatDoNotAnswer) {
  const std::string site =
      serve({{"front.html", "<!doctype html><title>Front page</title><p>In front</p>"},
             {"busy.html",
              "<!doctype html><title>Busy with Kilo-Pass-7171</title>"
              "<input type=password aria-label=Password value=Kilo-Pass-7171>"
              "<script>history.replaceState(null, '', 'busy.html?token=Kilo-Pass-7171');"
              "document.addEventListener('visibilitychange', () => { if "
              "(document.hidden) { for (;;) {} } });</script>"}});
  ASSERT_EQ(act(Json{{"action", "navigate"}, {"url", site + "/front.html"}})["isError"], false);
  const Json opened = act(Json{{"action", "tab_new"}, {"url", on_localhost(site) + "/busy.html"}});
  ASSERT_EQ(opened["isError"], false) << opened.dump();
  const std::string before = page_step(Json{{"op", "read"}, {"view", "tabs"}}).value("text", "");
  std::smatch front;
  ASSERT_TRUE(std::regex_search(before, front, std::regex("\\[(t[0-9]+)\\][^\n]*/front\\.html")))
      << before;
  const Json switched = act(Json{{"action", "tab_switch"}, {"tab", front[1].str()}});
  ASSERT_EQ(switched["isError"], false) << switched.dump();
  const Json tabs = page_step(Json{{"op", "read"}, {"view", "tabs"}});
  ASSERT_EQ(tabs["isError"], false) << tabs.dump();
  const std::string listed = tabs.value("text", std::string());
  EXPECT_EQ(listed.find("Pass-7171"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("busy.html"), std::string::npos) << listed;
  EXPECT_NE(listed.find(kUnansweredPageNamed), std::string::npos) << listed;
  EXPECT_NE(listed.find("Front page"), std::string::npos) << listed;
  EXPECT_NE(listed.find("front.html"), std::string::npos) << listed;
}

// A page too large for the helper's snapshot (here made small), read first thing: the program's
// own read of it hides a secret field's value wherever the page shows it, a field it has never
// looked at before among them.
TEST_F(SecretCopies, ALargePagesReadHidesASecretsValueInsideItsTexts) {
  test::FakeApiServer server;
  std::string rows;
  for (int i = 0; i < 600; ++i) {
    rows += "<button>Row " + std::to_string(i) + "</button>";
  }
  server.set_fallback(
      "/big.html",
      test::Answer::html(200,
                         "<!doctype html><title>Big page</title><h1>Orders</h1>"
                         "<input type=password aria-label=Password value=Juliet-Pass-6161>"
                         "<p>You typed: Juliet-Pass-6161</p>"
                         "<button>Copy Juliet-Pass-6161</button>" +
                             rows + "<p>Last row</p>"));
  test::Program relay = start_relay(server, {{"NRV_PROBE_LARGE_PAGE_ELEMENTS", "500"}});
  ASSERT_EQ(relay_step(server, Json{{"op", "act"},
                                    {"action", "navigate"},
                                    {"url", server.url("/big.html")}})["ok"],
            true);
  const Json read = relay_step(server, Json{{"op", "read"}});
  ASSERT_EQ(read["ok"], true) << read.dump();
  const std::string big = read["result"].value("text", std::string());
  EXPECT_NE(big.find("[This page is very large ("), std::string::npos) << big.substr(0, 600);
  EXPECT_NE(big.find("You typed:"), std::string::npos) << big.substr(0, 600);
  EXPECT_NE(big.find("button \"Copy"), std::string::npos) << big.substr(0, 600);
  EXPECT_EQ(big.find("Pass-6161"), std::string::npos) << big.substr(0, 600);
  end_relay(server, relay);
}

// Short secrets (a PIN, a card's security code) and a card number beside prices, years, order
// and tracking numbers that contain the same digits: all of those stay readable.
TEST_F(SecretCopies, PricesYearsAndOrderNumbersStayReadable) {
  const std::string site =
      serve({{"orders.html",
              "<!doctype html><title>Orders</title>"
              "<input aria-label=PIN value=2024>"
              "<input aria-label=\"Security code\" autocomplete=cc-csc value=737>"
              "<p>Order 120245 shipped</p><p>Price $2,024.50 or 2024.99 each</p>"
              "<p>Order A2024-7 is due</p><p>Issued 2024-05-01</p><p>Qty 737 items</p>"
              "<p>Code 20241 sent</p>"
              "<input aria-label=\"Card number\" autocomplete=cc-number value=\"3782 822463 "
              "10005\"><p>Tracking 3782 822463 10006</p><p>Call 0378 2822 4631</p>"}});
  ASSERT_EQ(act(Json{{"action", "navigate"}, {"url", site + "/orders.html"}})["isError"], false);
  const std::string read = read_showing("Code 20241 sent");
  for (const std::string shown : {"Order 120245 shipped", "Price $2,024.50 or 2024.99 each",
                                  "Order A2024-7 is due", "Issued 2024-05-01", "Qty 737 items",
                                  "Tracking 3782 822463 10006", "Call 0378 2822 4631"}) {
    EXPECT_NE(read.find(shown), std::string::npos) << shown << "\n" << read;
  }
  // The fields' own values stay hidden.
  EXPECT_TRUE(std::regex_search(
      read, std::regex("textbox \"PIN\"[^\n]*: \\(filled; hidden: a secret field\\)")))
      << read;
}

// A one-time code split into six boxes of one character, the first marked as the code, the
// others named by their place: no box's digit is read out, while six such boxes of a word game,
// none of them secret, keep their letters in view.
TEST_F(SecretCopies, AReadHidesEveryBoxOfACodeSplitIntoBoxes) {
  std::string code = "<div>";
  std::string game = "<div>";
  const std::string digits = "135792";
  for (int i = 0; i < 6; ++i) {
    code += "<input maxlength=1 aria-label=\"Digit " + std::to_string(i + 1) +
            "\" value=" + digits.substr(i, 1) + (i == 0 ? " autocomplete=one-time-code>" : ">");
    game += "<input maxlength=1 aria-label=\"Letter " + std::to_string(i + 1) +
            "\" value=" + std::string(1, static_cast<char>('q' + i)) + ">";
  }
  const std::string site =
      serve({{"code.html", "<!doctype html><title>Code</title>" + code +
                               "</div><p>Enter the code</p>" + game + "</div>"}});
  ASSERT_EQ(act(Json{{"action", "navigate"}, {"url", site + "/code.html"}})["isError"], false);
  const std::string read = read_showing("Letter 6");
  for (int i = 1; i <= 6; ++i) {
    const std::string box = "textbox \"Digit " + std::to_string(i) + "\"";
    EXPECT_TRUE(
        std::regex_search(read, std::regex(box + "[^\n]*: \\(filled; hidden: a secret field\\)")))
        << box << "\n"
        << read;
    const std::string letter = "textbox \"Letter " + std::to_string(i) +
                               "\"[^\n]*: " + std::string(1, static_cast<char>('q' + i - 1));
    EXPECT_TRUE(std::regex_search(read, std::regex(letter))) << letter << "\n" << read;
  }
}

// Whether the text shows the value as a number or word of its own (not inside a longer one, as a
// port of the page's address may hold it).
bool shows_whole(const std::string& text, const std::string& value) {
  return std::regex_search(text, std::regex("(^|[^0-9A-Za-z])" + value + "($|[^0-9A-Za-z])"));
}

struct BoxesCase {
  std::string page;
  std::string markup;
  // What the boxes hold, each as it must show or not.
  std::vector<std::string> hidden;
  std::vector<std::string> shown;
};

// Numbers and codes split over several short boxes: those that make up a card number or a code
// (marked so in one box, or named so by their legend or label) show none of their boxes' values;
// a date, a phone number, a postcode and an expiry beside its security code stay readable but for
// the security code.
TEST_F(SecretCopies, AReadHidesEveryBoxOfACardNumberOrCodeSplitOverShortBoxes) {
  const auto boxes = [](std::string_view open, std::string_view close,
                        const std::vector<std::string>& inputs) {
    std::string markup(open);
    for (const std::string& input : inputs) {
      markup += "<input " + input + ">";
    }
    return markup + std::string(close);
  };
  const std::string card = "<fieldset><legend>Card number</legend>";
  const std::vector<BoxesCase> cases{
      {"card-marked.html",
       boxes(card, "</fieldset>",
             {"maxlength=4 autocomplete=cc-number value=4929", "maxlength=4 value=1738",
              "maxlength=4 value=5160", "maxlength=4 value=2273"}),
       {"4929", "1738", "5160", "2273"},
       {}},
      {"card-legend.html",
       boxes(card, "</fieldset>",
             {"maxlength=4 name=cc1 value=4716", "maxlength=4 name=cc2 value=8830",
              "maxlength=4 name=cc3 value=6157", "maxlength=4 name=cc4 value=9904"}),
       {"4716", "8830", "6157", "9904"},
       {}},
      {"card-labelled.html",
       boxes("<div role=group aria-label=\"Card number\">", "</div>",
             {"size=4 aria-label=\"Digits 1-4\" value=5297",
              "size=4 aria-label=\"Digits 5-8\" value=4410",
              "size=4 aria-label=\"Digits 9-12\" value=7063",
              "size=4 aria-label=\"Digits 13-16\" value=8851"}),
       {"5297", "4410", "7063", "8851"},
       {}},
      {"code-pattern.html",
       boxes("<fieldset><legend>Verification code</legend><div>", "</div></fieldset>",
             {"pattern=\"[0-9]{3}\" value=604", "pattern=\"\\d\\d\\d\" value=318"}),
       {"604", "318"},
       {}},
      {"birth.html",
       boxes("<fieldset><legend>Date of birth</legend>", "</fieldset>",
             {"maxlength=2 aria-label=Day value=17", "maxlength=2 aria-label=Month value=09",
              "maxlength=4 aria-label=Year value=1984"}),
       {},
       {"17", "09", "1984"}},
      {"phone.html",
       boxes("<fieldset><legend>Phone number</legend>", "</fieldset>",
             {"maxlength=3 value=415", "maxlength=3 value=555", "maxlength=4 value=0132"}),
       {},
       {"415", "555", "0132"}},
      {"postcode.html",
       boxes("<div role=group aria-label=Postcode>", "</div>",
             {"maxlength=4 value=1012", "maxlength=2 value=AB"}),
       {},
       {"1012", "AB"}},
      {"expiry.html",
       boxes("<div>", "</div>",
             {"maxlength=2 placeholder=MM autocomplete=cc-exp-month value=08",
              "maxlength=2 placeholder=YY autocomplete=cc-exp-year value=29",
              "maxlength=4 placeholder=CVC autocomplete=cc-csc value=7351"}),
       {"7351"},
       {"08", "29"}},
  };
  std::vector<std::pair<std::string, std::string>> pages;
  for (const BoxesCase& c : cases) {
    pages.emplace_back(c.page,
                       "<!doctype html><title>Boxes</title>" + c.markup + "<p>End of the form</p>");
  }
  const std::string site = serve(pages);
  for (const BoxesCase& c : cases) {
    SCOPED_TRACE(c.page);
    ASSERT_EQ(act(Json{{"action", "navigate"}, {"url", site + "/" + c.page}})["isError"], false);
    const std::string read = read_showing("End of the form");
    for (const std::string& value : c.hidden) {
      EXPECT_FALSE(shows_whole(read, value)) << value << "\n" << read;
    }
    for (const std::string& value : c.shown) {
      EXPECT_TRUE(shows_whole(read, value)) << value << "\n" << read;
    }
  }
}

// A password field that the page's Reveal button turns into a plain text field stays secret: its
// value is hidden in the read after the reveal as before it.
TEST_F(SecretCopies, ARevealedPasswordStaysSecret) {
  const std::string site =
      serve({{"login.html",
              "<!doctype html><title>Login</title><input id=login type=password "
              "aria-label=Login value=Toggle-Pass-8822><button onclick=\"login.type = "
              "'text'\">Reveal</button>"}});
  ASSERT_EQ(act(Json{{"action", "navigate"}, {"url", site + "/login.html"}})["isError"], false);
  const std::string before = read_showing("Reveal");
  EXPECT_EQ(before.find("Pass-8822"), std::string::npos) << before;
  const std::string reveal = ref_of(before, "button", "Reveal");
  ASSERT_NE(reveal, "") << before;
  ASSERT_EQ(act(Json{{"action", "click"}, {"target", reveal}})["isError"], false);
  // The click's handler has run by the time the click's answer comes.
  const std::string after = read_showing("Reveal");
  EXPECT_EQ(after.find("Pass-8822"), std::string::npos) << after;
}

}  // namespace
}  // namespace nrv
