// A picture of the page shows nothing that a read hides, whatever the page does with its frames
// and fields: the real Chromium and helper, on pages of the tests' own that draw every secret in
// a colour nothing else on them uses; the pixels of that colour left in a picture are counted.

#include <gtest/gtest.h>

#include <vips/vips8>

#include "nrv/computer/base64.hpp"
#include "nrv/computer/browser_page.hpp"
#include "nrv/computer/picture.hpp"
#include "real_browser_fixture.hpp"

namespace nrv {
namespace {

using namespace real_browser;

// The colour every secret is drawn in, and nothing else.
constexpr std::string_view kSecretColour = "#ff00ff";
// The colour of what a picture must still show beside a secret.
constexpr std::string_view kShownColour = "#00a000";

class SecretPictures : public RealBrowser {
 protected:
  // A screenshot step's outcome.
  Json screenshot() { return page_step(Json{{"op", "read"}, {"view", "screenshot"}}); }

  // How many pixels of the outcome's picture are of the secrets' colour, or nearly.
  static std::size_t secret_pixels(const Json& shot) {
    const std::optional<std::string> bytes = base64_decode(shot.value("picture", std::string()));
    EXPECT_TRUE(bytes.has_value());
    if (!bytes || !decode_picture(*bytes).has_value()) {  // starts the picture library
      ADD_FAILURE() << "no picture";
      return 0;
    }
    vips::VImage image = vips::VImage::new_from_buffer(bytes->data(), bytes->size(), "");
    if (image.bands() > 3) {
      image = image.extract_band(0, vips::VImage::option()->set("n", 3));
    }
    // Red and blue high, green low: the colour itself and its blends with the page's white.
    const vips::VImage red = image[0] > 150;
    const vips::VImage green = image[1] < 110;
    const vips::VImage blue = image[2] > 150;
    const vips::VImage hit = (red & green & blue) / 255;
    return static_cast<std::size_t>(hit.avg() * image.width() * image.height() + 0.5);
  }

  // How many pixels of the outcome's picture are of kShownColour, or nearly.
  static std::size_t shown_pixels(const Json& shot) {
    const std::optional<std::string> bytes = base64_decode(shot.value("picture", std::string()));
    if (!bytes || !decode_picture(*bytes).has_value()) {
      ADD_FAILURE() << "no picture";
      return 0;
    }
    vips::VImage image = vips::VImage::new_from_buffer(bytes->data(), bytes->size(), "");
    const vips::VImage hit = ((image[0] < 110) & (image[1] > 120) & (image[2] < 110)) / 255;
    return static_cast<std::size_t>(hit.avg() * image.width() * image.height() + 0.5);
  }

  void navigate(const std::string& url) {
    ASSERT_EQ(act(Json{{"action", "navigate"}, {"url", url}})["isError"], false);
  }

  // Waits until a read names the field, so the page has settled.
  void read_until(const std::string& name) {
    std::string read;
    ASSERT_TRUE(
        test::wait_until(kStepLimit,
                         [&] {
                           read = page_step(Json{{"op", "read"}}).value("text", std::string());
                           return read.find(name) != std::string::npos;
                         }))
        << read << read_all(program_output_);
  }

  // Takes `shots` pictures of a page with a card number that moves: each one given shows none
  // of the secret's colour, each other is refused as taken while the secret moved.
  void pictures_show_no_secret(const std::string& url, int shots) {
    navigate(url);
    read_until("Card number");
    for (int i = 0; i < shots; ++i) {
      const Json shot = screenshot();
      if (shot["isError"] == true) {
        EXPECT_FALSE(shot.contains("picture")) << shot.dump();
        EXPECT_EQ(shot.value("text", std::string()), kPagePictureSecretsMoved) << shot.dump();
        continue;
      }
      EXPECT_EQ(secret_pixels(shot), 0U) << i;
    }
  }
};

std::string field_style(std::string_view more = "") {
  return "style=\"position:absolute;left:20px;top:30px;width:320px;height:44px;border:0;"
         "padding:0;background:#fff;color:" +
         std::string(kSecretColour) + ";font-size:32px;" + std::string(more) + "\"";
}

// More fields than the program asks one by one: the page's tree is read whole instead.
std::string many_fields() {
  std::string fields;
  for (int i = 0; i < 240; ++i) {
    fields += "<input aria-label=\"Entry " + std::to_string(i) + "\" style=\"width:30px\">";
  }
  return "<div style=\"position:absolute;left:0;top:400px\">" + fields + "</div>";
}

struct PictureCase {
  std::string page;
  std::string markup;
  std::string field;  // the name a read gives the secret field
};

// Copies of a secret the page draws beside its field, on pages whose fields the page's own look
// would see wrongly: each picture is given, and shows none of the secret's colour.
TEST_F(SecretPictures, APictureCoversASecretsCopiesAndFieldsWhereverThePageDrawsThem) {
  const std::string colour(kSecretColour);
  const std::vector<PictureCase> cases{
      {"mirror.html",
       "<input type=password aria-label=Password value=Mirror-Pass-4545 " + field_style() +
           "><p style=\"position:absolute;top:120px;left:20px;color:" + colour +
           ";font-size:32px\">You typed: Mirror-Pass-4545</p>",
       "Password"},
      {"card-copy.html",
       "<input aria-label=\"Card number\" autocomplete=cc-number value=4242424242424242 " +
           field_style() + "><p style=\"position:absolute;top:120px;left:20px;color:" + colour +
           ";font-size:32px\">Paid with 4242424242424242</p>",
       "Card number"},
      // A card number the page writes again grouped otherwise than in its field.
      {"card-regrouped.html",
       "<input aria-label=\"Card number\" autocomplete=cc-number value=\"3782 822463 10005\" " +
           field_style() + "><p style=\"position:absolute;top:120px;left:20px;color:" + colour +
           ";font-size:32px\">Paid with 3782-8224-6310-005</p>",
       "Card number"},
      {"card-joined.html",
       "<input aria-label=\"Card number\" autocomplete=cc-number value=\"3782 822463 10005\" " +
           field_style() + "><p style=\"position:absolute;top:120px;left:20px;color:" + colour +
           ";font-size:32px\">Paid with 378282246310005</p>",
       "Card number"},
      {"card-split.html",
       "<input aria-label=\"Card number\" autocomplete=cc-number value=\"3782 822463 10005\" " +
           field_style() + "><p style=\"position:absolute;top:120px;left:20px;color:" + colour +
           ";font-size:32px\">Paid with 3782 <b>822463</b> 10005</p>",
       "Card number"},
      {"split-copy.html",
       "<input type=password aria-label=Password value=Split-Pass-5656 " + field_style() +
           "><p style=\"position:absolute;top:120px;left:20px;color:" + colour +
           ";font-size:32px\">You typed: Split-<i>Pass</i>-5656</p>",
       "Password"},
      // A card number split among an element's own texts and a child, beside a child that
      // holds a password's copy whole.
      {"split-beside-whole.html",
       "<input type=password aria-label=Password value=Alpha-Pass-1111 " + field_style() +
           "><input aria-label=\"Card number\" autocomplete=cc-number value=\"3782 822463 "
           "10005\" " +
           field_style("top:80px") + "><p style=\"position:absolute;top:160px;left:20px;color:" +
           colour + ";font-size:32px\"><b>Alpha-Pass-1111</b> 3782 <i>822463</i> 10005</p>",
       "Card number"},
      {"many-fields.html",
       "<input type=password aria-label=Password value=Many-Pass-4646 " + field_style() +
           "><p style=\"position:absolute;top:120px;left:20px;color:" + colour +
           ";font-size:32px\">You typed: Many-Pass-4646</p>" + many_fields(),
       "Password"},
      // A frame of the page's own site, scaled, on a page whose tree is read whole; its field's
      // value set by a script, so no attribute of the page holds it.
      {"many-scaled-frame.html",
       "<iframe style=\"position:absolute;left:40px;top:40px;width:400px;height:120px;border:0;"
       "transform:scale(2);transform-origin:0 0\" onload=\"this.contentDocument.querySelector("
       "'input').value = 'Scaled-Pass-3434'\" srcdoc=\"<body style='margin:0'><input "
       "type=password aria-label='Scaled password' style='width:320px;height:44px;border:0;color:" +
           colour + ";font-size:32px'></body>\"></iframe>" + many_fields(),
       "Scaled password"},
      // A one-time code in boxes of one character, only the first of them marked.
      {"code.html",
       [&] {
         std::string boxes;
         for (int i = 0; i < 6; ++i) {
           boxes += "<input maxlength=1 aria-label=\"Digit " + std::to_string(i + 1) +
                    "\" value=" + std::to_string(i + 3) +
                    (i == 0 ? " autocomplete=one-time-code" : "") +
                    " style=\"width:40px;height:50px;font-size:40px;color:" + colour + "\">";
         }
         return "<div>" + boxes + "</div>";
       }(),
       "Digit 6"},
      // The page's getter of a field's labels moves the field away while the page's own scripts
      // look at it, and back after: a look of the program's never calls it.
      {"watcher.html",
       "<input id=card aria-label=\"Card number\" autocomplete=cc-number "
       "value=\"4242 4242 4242 4242\" " +
           field_style() +
           "><script>const own = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "
           "'labels'); Object.defineProperty(HTMLInputElement.prototype, 'labels', {get() { "
           "card.style.top = '600px'; setTimeout(() => { card.style.top = '30px'; }, 300); "
           "return own.get.call(this); }});</script>",
       "Card number"},
  };
  std::vector<std::pair<std::string, std::string>> pages;
  for (const PictureCase& c : cases) {
    pages.emplace_back(c.page,
                       "<!doctype html><title>Pay</title><body style=\"margin:0;"
                       "background:#fff\">" +
                           c.markup + "</body>");
  }
  const std::string site = serve(pages);
  for (const PictureCase& c : cases) {
    SCOPED_TRACE(c.page);
    navigate(site + "/" + c.page);
    read_until(c.field);
    const Json shot = screenshot();
    ASSERT_EQ(shot["isError"], false) << shot.dump();
    EXPECT_EQ(secret_pixels(shot), 0U);
  }
}

// Copies of a secret that no text node holds, drawn where the page's own look at its texts would
// not see them: an attribute that a pseudo-element draws through `content: attr(...)`, and a card
// number split over four boxes of which only the first is marked. Each picture shows none of the
// secret's colour.
TEST_F(SecretPictures, APictureVeilsACopyThatAPseudoElementDrawsAndEveryBoxOfACardNumber) {
  const std::string colour(kSecretColour);
  const std::string password =
      "<input type=password aria-label=Password value=Drawn-Pass-3030 " + field_style() + ">";
  const std::string drawn = "font-size:32px;color:" + colour;
  const std::string place = "style=\"position:absolute;top:120px;left:40px;margin:0\"";
  const std::vector<PictureCase> cases{
      {"after.html",
       "<style>#echo::after { content: attr(data-echo); " + drawn + " }</style>" + password +
           "<div id=echo data-echo=Drawn-Pass-3030 " + place + "></div>",
       "Password"},
      {"before.html",
       "<style>#echo::before { content: 'You typed: ' attr(data-echo); " + drawn + " }</style>" +
           password + "<p id=echo data-echo=\"Drawn-Pass-3030\" " + place + ">!</p>",
       "Password"},
      {"marker.html",
       "<style>#echo::marker { content: attr(data-echo); " + drawn + " }</style>" + password +
           "<ul " + place +
           "><li id=echo data-echo=Drawn-Pass-3030 style=\"margin-left:320px\">"
           "</li></ul>",
       "Password"},
      {"card-boxes.html",
       [&] {
         std::string markup = "<fieldset style=\"border:0\"><legend>Card number</legend>";
         const std::string digits[] = {"4929", "1738", "5160", "2273"};
         for (int i = 0; i < 4; ++i) {
           markup += "<input maxlength=4 value=" + digits[i] +
                     (i == 0 ? " autocomplete=cc-number" : "") +
                     " style=\"width:90px;height:50px;font-size:32px;color:" + colour + "\">";
         }
         return markup + "</fieldset>";
       }(),
       "Card number"},
  };
  std::vector<std::pair<std::string, std::string>> pages;
  for (const PictureCase& c : cases) {
    pages.emplace_back(c.page,
                       "<!doctype html><title>Pay</title><body style=\"margin:0;"
                       "background:#fff\">" +
                           c.markup + "</body>");
  }
  const std::string site = serve(pages);
  for (const PictureCase& c : cases) {
    SCOPED_TRACE(c.page);
    navigate(site + "/" + c.page);
    read_until(c.field);
    const Json shot = screenshot();
    ASSERT_EQ(shot["isError"], false) << shot.dump();
    EXPECT_EQ(secret_pixels(shot), 0U);
  }
}

// A form whose framework keeps its state, the password among it, in its container's attribute,
// which nothing draws: the picture still shows the form, its password field veiled.
TEST_F(SecretPictures, AnAttributeThatNothingDrawsLeavesItsElementInThePicture) {
  const std::string site = serve(
      {{"state.html",
        "<!doctype html><title>Sign in</title><body style=\"margin:0;background:#fff\">"
        "<form data-state='{\"password\":\"State-Pass-2727\"}' style=\"position:absolute;"
        "left:0;top:0;width:600px;height:300px\"><input type=password aria-label=Password "
        "value=State-Pass-2727 " +
            field_style() +
            "><p style=\"position:absolute;left:20px;top:120px;margin:0;font-size:32px;color:" +
            std::string(kShownColour) + "\">Welcome back</p></form></body>"}});
  navigate(site + "/state.html");
  read_until("Welcome back");
  const Json shot = screenshot();
  ASSERT_EQ(shot["isError"], false) << shot.dump();
  EXPECT_EQ(secret_pixels(shot), 0U);
  EXPECT_GT(shown_pixels(shot), 200U);
}

// A password field that the page's Reveal button turns into a plain text field once the program
// has seen it: the picture after the reveal shows none of it, as the one before.
TEST_F(SecretPictures, ARevealedPasswordStaysOutOfThePicture) {
  const std::string site =
      serve({{"login.html",
              "<!doctype html><title>Login</title><body style=\"margin:0;background:#fff\">"
              "<input id=login type=password aria-label=Login value=Toggle-Pass-8822 " +
                  field_style() +
                  "><button style=\"position:absolute;left:20px;top:200px\" onclick=\"login.type = "
                  "'text'\">Reveal</button></body>"}});
  navigate(site + "/login.html");
  read_until("Reveal");
  const Json before = screenshot();
  ASSERT_EQ(before["isError"], false) << before.dump();
  EXPECT_EQ(secret_pixels(before), 0U);
  const std::string read = page_step(Json{{"op", "read"}}).value("text", std::string());
  const std::string reveal = ref_of(read, "button", "Reveal");
  ASSERT_NE(reveal, "") << read;
  ASSERT_EQ(act(Json{{"action", "click"}, {"target", reveal}})["isError"], false);
  const Json after = screenshot();
  ASSERT_EQ(after["isError"], false) << after.dump();
  EXPECT_EQ(secret_pixels(after), 0U);
}

// Another site's card frame whose frame element the page scales, zooms or turns: the picture
// covers the frame's field where it shows, and shows none of the secret's colour.
TEST_F(SecretPictures, APictureCoversOtherSitesFramesScaledZoomedOrTurned) {
  const std::string card_site = serve(
      {{"card.html",
        "<!doctype html><title>Card</title><body style=\"margin:0;background:#fff\">"
        "<input aria-label=\"Card information\" autocomplete=cc-number value=\"4242 4242 4242 "
        "4242\" " +
            field_style() + "></body>"}});
  const std::string frame = on_localhost(card_site) + "/card.html";
  const std::vector<std::pair<std::string, std::string>> kinds{
      {"scale", "transform:scale(2);transform-origin:0 0"},
      {"zoom", "zoom:2"},
      {"turn", "transform:rotate(180deg)"},
      {"quarter-turn", "transform:rotate(90deg)"},
  };
  std::vector<std::pair<std::string, std::string>> pages;
  for (const auto& [name, style] : kinds) {
    pages.emplace_back(name + ".html",
                       "<!doctype html><title>Shop</title><body style=\"margin:0;background:#fff\">"
                       "<iframe style=\"position:absolute;left:100px;top:100px;width:400px;"
                       "height:120px;border:0;" +
                           style + "\" src=\"" + frame + "\"></iframe></body>");
  }
  write_pages(home_ / "site", pages);
  for (const auto& [name, style] : kinds) {
    SCOPED_TRACE(name);
    navigate(card_site + "/" + name + ".html");
    read_until("Card information");
    const Json shot = screenshot();
    ASSERT_EQ(shot["isError"], false) << shot.dump();
    EXPECT_EQ(secret_pixels(shot), 0U);
  }
}

// Pages on which no cover could be trusted give no picture: a reflection of a secret field, a
// frame turned otherwise than by quarter turns.
TEST_F(SecretPictures, NoPictureOfAReflectedFieldOrAFrameTurnedAslant) {
  const std::string card_site = serve(
      {{"card.html",
        "<!doctype html><title>Card</title><body style=\"margin:0;background:#fff\">"
        "<input aria-label=\"Card information\" autocomplete=cc-number value=\"4242 4242 4242 "
        "4242\" " +
            field_style() + "></body>"}});
  const std::string frame = on_localhost(card_site) + "/card.html";
  write_pages(
      home_ / "site",
      {{"reflected.html",
        "<!doctype html><title>Pay</title><body style=\"margin:0;background:#fff\">"
        "<div style=\"-webkit-box-reflect:below 4px\"><input aria-label=\"Card information\" "
        "autocomplete=cc-number value=\"4242 4242 4242 4242\" " +
            field_style("position:static") + "></div></body>"},
       {"many-reflected.html",
        "<!doctype html><title>Pay</title><body style=\"margin:0;background:#fff\">"
        "<div style=\"-webkit-box-reflect:below 4px\"><input aria-label=\"Card information\" "
        "autocomplete=cc-number value=\"4242 4242 4242 4242\" " +
            field_style("position:static") + "></div>" + many_fields() + "</body>"},
       {"aslant.html",
        "<!doctype html><title>Shop</title><body style=\"margin:0;background:#fff\">"
        "<iframe style=\"position:absolute;left:100px;top:200px;width:400px;height:120px;"
        "border:0;transform:rotate(30deg)\" src=\"" +
            frame + "\"></iframe></body>"},
       {"frame-reflected.html",
        "<!doctype html><title>Shop</title><body style=\"margin:0;background:#fff\">"
        "<iframe style=\"position:absolute;left:100px;top:100px;width:400px;height:120px;"
        "border:0;-webkit-box-reflect:below 4px\" src=\"" +
            frame + "\"></iframe></body>"}});
  for (const std::string page :
       {"reflected.html", "many-reflected.html", "aslant.html", "frame-reflected.html"}) {
    SCOPED_TRACE(page);
    navigate(card_site + "/" + page);
    read_until("Card information");
    const Json shot = screenshot();
    EXPECT_EQ(shot["isError"], true) << shot.dump();
    EXPECT_FALSE(shot.contains("picture")) << shot.dump();
    EXPECT_EQ(shot.value("text", std::string()),
              page == "aslant.html" ? kPagePictureSecretsUnknown : kPagePictureSecretReflected)
        << shot.dump();
  }
}

// A card field that jumps between two places without pause: every picture given shows none of
// the secret's colour (the field is transparent wherever it is), the others are refused.
TEST_F(SecretPictures, AFieldThatJumpsAboutNeverShowsInAPicture) {
  const std::string site =
      serve({{"jump.html",
              "<!doctype html><title>Pay</title><body style=\"margin:0;background:#fff\">"
              "<input id=card aria-label=\"Card number\" autocomplete=cc-number value=\"4242 4242 "
              "4242 4242\" " +
                  field_style() +
                  "><script>let down = false; setInterval(() => { down = !down; "
                  "card.style.top = down ? '300px' : '30px'; }, 37);</script></body>"}});
  navigate(site + "/jump.html");
  read_until("Card number");
  int given = 0;
  for (int i = 0; i < 8; ++i) {
    const Json shot = screenshot();
    if (shot["isError"] == true) {
      EXPECT_FALSE(shot.contains("picture")) << shot.dump();
      continue;
    }
    ++given;
    EXPECT_EQ(secret_pixels(shot), 0U) << i;
  }
  RecordProperty("pictures_given", given);
}

// A card field that jumps between two places and whose page rewrites its whole style as it does,
// taking off anything the program put on it; alone, and among more fields than the program asks
// one by one: every picture given shows none of the secret's colour, the others are refused as
// moved.
TEST_F(SecretPictures, AFieldWhosePageRewritesItsStyleNeverShowsInAPicture) {
  const std::string field =
      "<input id=card aria-label=\"Card number\" autocomplete=cc-number "
      "value=\"4242 4242 4242 4242\" " +
      field_style() + ">";
  const std::string jumps =
      "<script>const own = card.getAttribute('style'); let down = false; setInterval(() => { "
      "down = !down; card.setAttribute('style', own + (down ? 'top:300px' : 'top:30px')); }, "
      "37);</script>";
  const std::string site = serve(
      {{"alone.html", "<!doctype html><title>Pay</title><body style=\"margin:0;background:#fff\">" +
                          field + jumps + "</body>"},
       {"many.html", "<!doctype html><title>Pay</title><body style=\"margin:0;background:#fff\">" +
                         field + many_fields() + jumps + "</body>"}});
  for (const std::string page : {"alone.html", "many.html"}) {
    SCOPED_TRACE(page);
    pictures_show_no_secret(site + "/" + page, 12);
  }
}

// A copy of a card number that the page moves between two places without pause, written as in
// its field and split among elements: every picture given shows none of the secret's colour,
// the others are refused as moved.
TEST_F(SecretPictures, ACopyThatJumpsAboutNeverShowsInAPicture) {
  const std::string field =
      "<input aria-label=\"Card number\" autocomplete=cc-number value=\"4242 4242 4242 4242\" " +
      field_style() + ">";
  const std::string copy =
      "<p id=copy style=\"position:absolute;top:120px;left:20px;margin:0;color:" +
      std::string(kSecretColour) + ";font-size:32px\">";
  const std::string jumps =
      "<script>let down = false; setInterval(() => { down = !down; "
      "copy.style.top = down ? '400px' : '120px'; }, 37);</script>";
  const std::string page = "<!doctype html><title>Pay</title><body style=\"margin:0\">";
  const std::string site = serve(
      {{"whole.html", page + field + copy + "Paid with 4242 4242 4242 4242</p>" + jumps},
       {"split.html", page + field + copy + "Paid with 4242 4242 <b>4242</b> 4242</p>" + jumps}});
  for (const std::string name : {"whole.html", "split.html"}) {
    SCOPED_TRACE(name);
    pictures_show_no_secret(site + "/" + name, 16);
  }
}

}  // namespace
}  // namespace nrv
