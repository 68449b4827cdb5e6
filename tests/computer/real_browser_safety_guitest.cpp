// The private browser keeps a page's secrets from the assistant wherever the program can find
// them, and no key it types acts on a control the person's approval did not cover: the real
// Chromium and helper, on pages of the tests' own that record what reached them.

#include <gtest/gtest.h>

#include <vips/vips8>

#include "nrv/computer/base64.hpp"
#include "nrv/computer/browser_page.hpp"
#include "nrv/computer/picture.hpp"
#include "real_browser_fixture.hpp"

namespace nrv {
namespace {

using namespace real_browser;

class BrowserSafety : public RealBrowser {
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
};

// Card fields in a frame of another site, fields in a closed shadow root and a password whose
// value the page copies into its text: a read shows none of their values, nor a password's length
// as bullets; a field of no secret keeps its value in view.
TEST_F(BrowserSafety, ReadsHideSecretsInOtherSitesFramesClosedShadowRootsAndTheirCopies) {
  std::vector<std::pair<std::string, std::string>> pages{
      {"card.html",
       "<!doctype html><title>Card</title>"
       "<input aria-label=\"Card information\" autocomplete=cc-number>"
       "<input aria-label=\"Security\" autocomplete=cc-csc>"
       "<script>document.querySelectorAll('input')[0].value = '4242 4242 4242 4242';"
       "document.querySelectorAll('input')[1].value = '737';</script>"},
  };
  const std::string site = serve(pages);
  const std::string frame = on_localhost(site) + "/card.html";
  write_pages(home_ / "site",
              {{"shop.html",
                "<!doctype html><title>Shop</title>"
                "<label>Nickname <input id=nick value=\"Quay Harbour\"></label>"
                "<label>Your phrase <input id=pass type=password></label><p id=mirror></p>"
                "<div id=host></div><iframe width=500 height=200 src=\"" +
                    frame +
                    "\"></iframe><script>"
                    "pass.value = 'Person-Pass-1111'; mirror.textContent = pass.value;"
                    "const root = host.attachShadow({mode: 'closed'});"
                    "root.innerHTML = '<input aria-label=\"Closed code\" "
                    "autocomplete=one-time-code><input aria-label=\"Closed card\" "
                    "autocomplete=cc-number>';"
                    "root.querySelectorAll('input')[0].value = '909090';"
                    "root.querySelectorAll('input')[1].value = '4111 1111 1111 6666';"
                    "</script>"}});
  ASSERT_EQ(page_step(Json{
                {"op", "act"}, {"action", "navigate"}, {"url", site + "/shop.html"}})["isError"],
            false);
  std::string read;
  ASSERT_TRUE(
      test::wait_until(kStepLimit,
                       [&] {
                         read = page_step(Json{{"op", "read"}}).value("text", std::string());
                         return read.find("Security") != std::string::npos &&
                                read.find("Closed card") != std::string::npos;
                       }))
      << read << read_all(program_output_);
  // The page's own text, without the marks around it (their nonce is any hex number).
  const std::string page = read.substr(read.find('\n'), read.rfind('\n') - read.find('\n'));
  for (const std::string_view secret :
       {"4242", "737", "909090", "6666", "4111", "Person-Pass-1111", "\u2022"}) {
    EXPECT_EQ(page.find(secret), std::string::npos) << secret << "\n" << read;
  }
  EXPECT_NE(read.find("Quay Harbour"), std::string::npos) << read;
  for (const std::string name : {"Card information", "Security", "Closed code", "Closed card"}) {
    EXPECT_TRUE(std::regex_search(
        read, std::regex("textbox \"" + name + "\"[^\n]*: \\(filled; hidden: a secret field\\)")))
        << name << "\n"
        << read;
  }
}

// The colour of a picture's pixel, its first three bands (grey spread to three).
std::array<double, 3> pixel(const vips::VImage& image, int x, int y) {
  const std::vector<double> point = image.getpoint(x, y);
  if (point.size() < 3) {
    return {point[0], point[0], point[0]};
  }
  return {point[0], point[1], point[2]};
}

// A screenshot of a page whose card field lies in another site's frame covers every pixel of
// that field's box, and what lies beside it stays in view.
TEST_F(BrowserSafety, AScreenshotCoversSecretFieldsInOtherSitesFrames) {
  const std::string site = serve({
      {"card.html",
       "<!doctype html><title>Card</title><body style=\"margin:0;background:#fff\">"
       "<input aria-label=\"Card information\" autocomplete=cc-number style=\"position:absolute;"
       "left:20px;top:30px;width:300px;height:40px;border:0;padding:0;background:#fff;"
       "color:#000;font-size:30px\" value=\"4242 4242 4242 4242\"></body>"},
  });
  write_pages(home_ / "site", {{"shop.html",
                                "<!doctype html><title>Shop</title><body style=\"margin:0;"
                                "background:#fff\"><iframe style=\"position:absolute;left:100px;"
                                "top:100px;width:400px;height:200px;border:0\" src=\"" +
                                    on_localhost(site) + "/card.html\"></iframe></body>"}});
  ASSERT_EQ(page_step(Json{
                {"op", "act"}, {"action", "navigate"}, {"url", site + "/shop.html"}})["isError"],
            false);
  std::string read;
  ASSERT_TRUE(test::wait_until(kStepLimit, [&] {
    read = page_step(Json{{"op", "read"}}).value("text", std::string());
    return read.find("Card information") != std::string::npos;
  })) << read;
  const Json shot = page_step(Json{{"op", "read"}, {"view", "screenshot"}});
  ASSERT_EQ(shot["isError"], false) << shot.dump();
  // The view is narrower than the longest side a picture is fitted to: its pixels are the
  // page's own.
  const std::optional<std::string> bytes = base64_decode(shot.value("picture", std::string()));
  ASSERT_TRUE(bytes.has_value());
  ASSERT_TRUE(decode_picture(*bytes).has_value());  // starts the picture library
  vips::VImage image = vips::VImage::new_from_buffer(bytes->data(), bytes->size(), "");
  ASSERT_LT(image.width(), 1280);
  const std::array<double, 3> cover{kCoverLevel, kCoverLevel, kCoverLevel};
  for (int y = 130; y < 170; ++y) {
    for (int x = 120; x < 420; ++x) {
      ASSERT_EQ(pixel(image, x, y), cover) << x << "," << y;
    }
  }
  EXPECT_NE(pixel(image, 110, 110), cover);
  EXPECT_NE(pixel(image, 430, 180), cover);
}

// A screenshot covers the secret fields that no script of the page can reach in the page's own
// process: one in a closed shadow root, one in a frame of an opaque origin (a data: page, which
// the browser keeps in the page's process); each field's whole box is covered wherever it lies,
// and what lies beside them stays in view. On a page of a few fields and on one of hundreds
// (which are found in another way).
TEST_F(BrowserSafety, AScreenshotCoversSecretFieldsInClosedShadowRootsAndFramesOfThePagesProcess) {
  const std::string field_style =
      "position:absolute;left:20px;top:30px;width:300px;height:40px;border:0;padding:0;"
      "background:%23fff;color:%23000;font-size:30px";
  const auto shop = [&](const std::string& more) {
    return "<!doctype html><title>Shop</title><body style=\"margin:0;background:#fff\">"
           "<div id=host style=\"position:absolute;left:100px;top:350px;width:400px;"
           "height:100px\"></div><iframe style=\"position:absolute;left:100px;top:100px;"
           "width:400px;height:200px;border:0\" src=\"data:text/html,<body style='margin:0;"
           "background:%23fff'><input type=password style='" +
           field_style +
           "' value=Frame-Pass-2222></body>\"></iframe><div style=\"position:absolute;"
           "top:3000px\">" +
           more +
           "</div><script>const root = host.attachShadow({mode: 'closed'});"
           "root.innerHTML = `<input aria-label='Closed card' autocomplete=cc-number style='" +
           std::regex_replace(field_style, std::regex("%23"), "#") +
           "' value='4111 1111 1111 6666'>`;</script></body>";
  };
  std::string many;
  for (int i = 0; i < 300; ++i) {
    many += "<input aria-label=\"Note " + std::to_string(i) + "\">";
  }
  const std::string site = serve({{"few.html", shop("")}, {"many.html", shop(many)}});
  for (const std::string page : {"few.html", "many.html"}) {
    SCOPED_TRACE(page);
    ASSERT_EQ(page_step(Json{
                  {"op", "act"}, {"action", "navigate"}, {"url", site + "/" + page}})["isError"],
              false);
    std::string read;
    ASSERT_TRUE(test::wait_until(kStepLimit, [&] {
      read = page_step(Json{{"op", "read"}}).value("text", std::string());
      return read.find("Closed card") != std::string::npos &&
             read.find("(filled; hidden: a secret field)") != std::string::npos;
    })) << read;
    EXPECT_EQ(read.find("4111"), std::string::npos) << read;
    const Json shot = page_step(Json{{"op", "read"}, {"view", "screenshot"}});
    ASSERT_EQ(shot["isError"], false) << shot.dump();
    const std::optional<std::string> bytes = base64_decode(shot.value("picture", std::string()));
    ASSERT_TRUE(bytes.has_value());
    ASSERT_TRUE(decode_picture(*bytes).has_value());  // starts the picture library
    vips::VImage image = vips::VImage::new_from_buffer(bytes->data(), bytes->size(), "");
    ASSERT_LT(image.width(), 1280);
    const std::array<double, 3> cover{kCoverLevel, kCoverLevel, kCoverLevel};
    struct Field {
      std::string name;
      int left;
      int top;
    };
    // Each field's box in the view: its container's corner plus the field's own place in it.
    for (const Field& field :
         {Field{"in the frame", 120, 130}, Field{"in the shadow root", 120, 380}}) {
      SCOPED_TRACE(field.name);
      for (int y = field.top; y < field.top + 40; ++y) {
        for (int x = field.left; x < field.left + 300; ++x) {
          ASSERT_EQ(pixel(image, x, y), cover) << x << "," << y;
        }
      }
      EXPECT_NE(pixel(image, field.left - 10, field.top - 10), cover);
      EXPECT_NE(pixel(image, field.left + 310, field.top + 50), cover);
    }
  }
}

// Typed text whose keys would act beyond the field the step names: a tab (which moves on to the
// Send button), a line break in a chat that sends on Enter, a line break typed on a button.
// Nothing is sent or ordered, and a line break in a field of several lines is text in it.
TEST_F(BrowserSafety, ThroughTheRelayTypedKeysActOnlyInTheFieldTheStepNames) {
  test::FakeApiServer server;
  server.set_fallback("/sent", test::Answer::json(200, Json::object()));
  server.set_fallback("/order", test::Answer::json(200, Json::object()));
  server.set_fallback(
      "/chat.html",
      test::Answer::html(
          200,
          "<!doctype html><title>Chat</title>"
          "<textarea aria-label=Message></textarea>"
          "<button onclick=\"fetch('/sent?by=button')\">Send</button>"
          "<textarea aria-label=\"Crew chat\" onkeydown=\"if (event.key === 'Enter') "
          "fetch('/sent?by=chat')\"></textarea>"
          "<div contenteditable aria-label=\"Crew note\" onkeydown=\"if (event.key === "
          "'Enter') fetch('/sent?by=note')\"></div>"
          "<button style=\"white-space:pre\" onclick=\"fetch('/order')\">Place order "
          "(express)</button>"));
  test::Program relay = start_relay(server);
  ASSERT_EQ(relay_step(server, Json{{"op", "act"},
                                    {"action", "navigate"},
                                    {"url", server.url("/chat.html")}})["ok"],
            true);
  const std::string snapshot = relay_read(server);
  struct Case {
    std::string role;
    std::string name;
    std::string text;
    std::optional<std::string_view> refusal;
  };
  const std::vector<Case> cases{
      {"textbox", "Message", "Fair winds\t\n", kTabNotTyped},
      {"textbox", "Crew chat", "Hello crew\n", std::nullopt},
      {"generic", "Crew note", "Hello crew\nall hands", std::nullopt},
      {"button", "Place order \\(express\\)", "\n", kNotATextField},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ref = ref_of(snapshot, c.role, c.name);
    ASSERT_NE(ref, "") << snapshot;
    const Json posted = relay_step(
        server, Json{{"op", "act"}, {"action", "type"}, {"target", ref}, {"text", c.text}});
    if (c.refusal) {
      EXPECT_NE(posted.dump().find(std::string(*c.refusal).substr(0, 40)), std::string::npos)
          << posted.dump();
    } else {
      EXPECT_EQ(posted["ok"], true) << posted.dump();
    }
  }
  const std::string after = relay_read(server);
  EXPECT_NE(after.find("Hello crew"), std::string::npos) << after;
  EXPECT_NE(after.find("all hands"), std::string::npos) << after;
  // What a page's own fetch would have sent has had every chance to arrive: the read came after.
  EXPECT_EQ(server.requests("/sent").size(), 0U);
  EXPECT_EQ(server.requests("/order").size(), 0U);
  end_relay(server, relay);
}

// Enter or Space on the control that has the focus is judged as a click on it: a control of a
// button's role named by its text, and a button inside a closed shadow root, which the page's
// scripts cannot see, ask the person first.
TEST_F(BrowserSafety, ThroughTheRelayKeysOnAFocusedControlAskAsAClickWould) {
  test::FakeApiServer server;
  server.set_fallback("/order", test::Answer::json(200, Json::object()));
  server.set_fallback("/delete", test::Answer::json(200, Json::object()));
  server.set_fallback(
      "/order.html",
      test::Answer::html(200,
                         "<!doctype html><title>Order</title><div role=button tabindex=0 "
                         "id=go onkeydown=\"if (event.key === 'Enter' || event.key === ' ') "
                         "fetch('/order')\">Place order now</div><script>go.focus()</script>"));
  server.set_fallback(
      "/account.html",
      test::Answer::html(200,
                         "<!doctype html><title>Account</title><x-panel id=host></x-panel><script>"
                         "const root = host.attachShadow({mode: 'closed'});"
                         "root.innerHTML = '<button>Delete account forever</button>';"
                         "root.querySelector('button').onclick = () => fetch('/delete');"
                         "root.querySelector('button').focus();</script>"));
  test::Program relay = start_relay(server);
  struct Case {
    std::string page;
    std::string key;
  };
  for (const Case& c : std::vector<Case>{
           {"/order.html", "Enter"}, {"/order.html", "Space"}, {"/account.html", "Enter"}}) {
    SCOPED_TRACE(c.page + " " + c.key);
    ASSERT_EQ(
        relay_step(server,
                   Json{{"op", "act"}, {"action", "navigate"}, {"url", server.url(c.page)}})["ok"],
        true);
    const Json posted =
        relay_once(server, Json{{"op", "act"}, {"action", "press"}, {"text", c.key}});
    EXPECT_TRUE(posted.contains("needsApproval")) << posted.dump();
  }
  EXPECT_EQ(server.requests("/order").size(), 0U);
  EXPECT_EQ(server.requests("/delete").size(), 0U);
  end_relay(server, relay);
}

}  // namespace
}  // namespace nrv
