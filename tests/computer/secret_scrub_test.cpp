/*
 * Checks scrub_secrets and shows_secret against tables of cases. Each case pairs secret values
 * with a text and the exact string expected after scrubbing, where a hidden match becomes
 * kSecretTextHidden. The first table covers values the text writes differently: regrouped or
 * hyphenated digits, no-break blanks, percent or form encoding, escaped quotes, collapsed blanks,
 * and one line of a multi-line value. It also covers short values standing as whole words. The
 * second table covers text that must stay as it is, and the last test checks that shows_secret
 * agrees with where scrubbing would hide.
 */
#include "browser/secret_scrub.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nrv {
namespace {

// One table row: what names the case in failure output, secrets are the values to hide, text is
// the input, and shown is the exact expected result.
struct ScrubCase {
  std::string what;
  std::vector<std::string> secrets;
  std::string text;
  std::string shown;
};

constexpr std::string_view kHidden = kSecretTextHidden;

// Builds an expected result with the hidden marker between two literal pieces; for example,
// hidden("x", "y") is x, then the marker, then y.
std::string hidden(std::string_view before, std::string_view after = "") {
  return std::string(before) + std::string(kHidden) + std::string(after);
}

TEST(SecretScrub, HidesEveryOccurrenceWithinTheLimitsForShortValues) {
  // Four- and five-character values are hidden only where they stand as a whole word, as the code
  // and tiger rows show, while the longer value in xGolf-Pass-7777y is hidden inside a word. In
  // the twice row, both occurrences become markers, so the expected string is a marker, " and ",
  // and a second marker.
  const std::vector<ScrubCase> cases{
      {"inside a longer text",
       {"Alpha-Pass-1111"},
       "StaticText \"Strength of Alpha-Pass-1111: strong\"",
       "StaticText \"" + hidden("Strength of ", ": strong\"")},
      {"twice in one line",
       {"Bravo-Pass-2222"},
       "Bravo-Pass-2222 and Bravo-Pass-2222",
       hidden("", " and ") + std::string(kHidden)},
      {"inside a word, long", {"Golf-Pass-7777"}, "xGolf-Pass-7777y", hidden("x", "y")},
      {"a card grouped otherwise",
       {"378282246310005"},
       "Card 3782 822463 10005 ok",
       hidden("Card ", " ok")},
      {"a card written with hyphens, value with blanks",
       {"4242 4242 4242 4242"},
       "No. 4242-4242-4242-4242.",
       hidden("No. ", ".")},
      {"a card with no-break blanks",
       {"4111111111116666"},
       "4111\u00a01111\u00a01111\u00a06666",
       std::string(kHidden)},
      {"an address, percent encoded",
       {"Hotel Pass@8888"},
       "http://a.test/?token=Hotel%20Pass%408888&x=1",
       hidden("http://a.test/?token=", "&x=1")},
      {"an address, form encoded", {"Hotel Pass 8888"}, "?q=Hotel+Pass+8888", hidden("?q=")},
      {"a quoted name",
       {"say \"hi\" now"},
       "button \"Copy say \\\"hi\\\" now\"",
       hidden("button \"Copy ", "\"")},
      {"blanks collapsed by the read",
       {"open   sesame x"},
       "text: open sesame x!",
       hidden("text: ", "!")},
      {"each line of an editable region",
       {"first line here\nsecond line here"},
       "a second line here b",
       hidden("a ", " b")},
      {"a four-digit code as a word",
       {"4821"},
       "Your code 4821 expires",
       hidden("Your code ", " expires")},
      {"a five-letter value as a word", {"tiger"}, "(tiger)", hidden("(", ")")},
  };
  // The row's what is streamed after the check so a failure names its row; EXPECT_EQ does not stop
  // the loop, so every row is checked.
  for (const ScrubCase& test : cases) {
    EXPECT_EQ(scrub_secrets(test.text, test.secrets), test.shown) << test.what;
  }
}

// Prices, years and order numbers stay readable though short secret values look like them.
TEST(SecretScrub, LeavesOrdinaryTextReadable) {
  // A value under four characters is never hidden. A short value that touches more digits, a
  // price's or date's separators, or the letters of a longer word is left alone. A sixteen-digit
  // value inside a longer run of digits is still hidden, and the eleven-digit grouped value is
  // hidden as it is written. An empty secret list or an empty value changes nothing.
  const std::vector<ScrubCase> cases{
      {"under four characters",
       {"737", "12"},
       "Total 737 items, 12 left",
       "Total 737 items, 12 left"},
      {"a short value inside a longer number",
       {"2024"},
       "Order 120245 and 20241",
       "Order 120245 and 20241"},
      {"a short value as a price's part",
       {"1234"},
       "Price $1,234.50 or 1234.99 or 9.1234",
       "Price $1,234.50 or 1234.99 or 9.1234"},
      {"a short value inside a word",
       {"tiger"},
       "tigers and Bengaltiger",
       "tigers and Bengaltiger"},
      {"a short value inside an order number", {"5521"}, "Order A5521-B", "Order A5521-B"},
      {"a short value as a date's year",
       {"2024"},
       "Issued 2024-05-01, 01/2024 at 20:24",
       "Issued 2024-05-01, 01/2024 at 20:24"},
      {"a short value in a grouped number", {"5678"}, "Ref 1234-5678", "Ref 1234-5678"},
      {"a card inside a longer number is the card",
       {"4242424242424242"},
       "ref 42424242424242429",
       hidden("ref ", "9")},
      {"eleven digits are no card", {"1234 5678 901"}, "1234 5678 901x", hidden("", "x")},
      {"no secrets", {}, "Year 2024, price 12.50", "Year 2024, price 12.50"},
      {"an empty value", {""}, "anything", "anything"},
  };
  for (const ScrubCase& test : cases) {
    EXPECT_EQ(scrub_secrets(test.text, test.secrets), test.shown) << test.what;
  }
}

// What a picture covers: a text that shows a secret however it writes it.
TEST(SecretScrub, ATextShowsASecretWhereverItWouldBeHidden) {
  // The same digits, grouped otherwise or joined by hyphens, count as shown; a run with a
  // different last digit does not.
  EXPECT_TRUE(shows_secret("Paid with 3782-8224-6310-005", {"3782 822463 10005"}));
  EXPECT_TRUE(shows_secret("Paid with 378282246310005", {"3782 822463 10005"}));
  EXPECT_FALSE(shows_secret("Order 3782-8224-6310-006", {"3782 822463 10005"}));
  EXPECT_TRUE(shows_secret("You typed:  Mirror-Pass-4545", {"Mirror-Pass-4545"}));
  // A short value inside a price is not shown, which matches the readable-text rows of the scrub
  // tests.
  EXPECT_FALSE(shows_secret("Price $2,024.50", {"2024"}));
}

}  // namespace
}  // namespace nrv
