#include "browser/page_read.hpp"

#include <gtest/gtest.h>

#include "nrv/base/text.hpp"

namespace nrv {
namespace {

TEST(PageRead, SecretFieldsShowThatTheyHoldSomethingNeverWhat) {
  const std::string snapshot =
      "- LabelText\n"
      "  - StaticText \"Card number \"\n"
      "  - textbox \"Card number\" [ref=e14]: 4111 1111 1111 1111\n"
      "    - StaticText \"4111 1111 1111 1111\"\n"
      "- textbox \"One-time code\" [ref=e15]: 842913\n"
      "- textbox \"API key\" [ref=e6]: sk_live_abc\n"
      "  - StaticText \"sk_live_abc\"\n"
      "- textbox \"Account password\" [ref=e7]: Quay-Pass-9\n"
      "- textbox \"Number\" [ref=e8]: 5555 4444\n"
      "  - StaticText \"5555 4444\"\n"
      "- textbox \"Recovery \\\"phrase\\\"\" [ref=e9]: apple\n"
      "banana\n"
      "  - generic\n"
      "    - StaticText \"apple\"\n"
      "- combobox \"Security code\" [expanded=false, ref=e12]: one\n"
      "  - MenuListPopup\n"
      "    - option \"one\" [selected, ref=e17]\n"
      "- textbox \"Nickname\" [ref=e10]: Quay\n"
      "- textbox \"PIN\" [ref=e11]\n"
      "- button \"Password help\" [ref=e13]\n"
      "- textbox \"Pw\" [ref=e16]: •••";
  // "5555 4444" is secret by the page's own marks (a card-number autocomplete), not its name.
  const std::string shown = hide_secret_values(snapshot, {"5555 4444"});
  EXPECT_EQ(shown,
            "- LabelText\n"
            "  - StaticText \"Card number \"\n"
            "  - textbox \"Card number\" [ref=e14]: (filled; hidden: a secret field)\n"
            "- textbox \"One-time code\" [ref=e15]: (filled; hidden: a secret field)\n"
            "- textbox \"API key\" [ref=e6]: (filled; hidden: a secret field)\n"
            "- textbox \"Account password\" [ref=e7]: (filled; hidden: a secret field)\n"
            "- textbox \"Number\" [ref=e8]: (filled; hidden: a secret field)\n"
            "- textbox \"Recovery \\\"phrase\\\"\" [ref=e9]: (filled; hidden: a secret field)\n"
            "- combobox \"Security code\" [expanded=false, ref=e12]: (filled; hidden: a secret "
            "field)\n"
            "- textbox \"Nickname\" [ref=e10]: Quay\n"
            "- textbox \"PIN\" [ref=e11]\n"
            "- button \"Password help\" [ref=e13]\n"
            "- textbox \"Pw\" [ref=e16]: •••");
}

// An editable region of any role is judged as a field, and the text of a secret it holds is
// hidden in the text lines under it too; German labels are secret as English ones are.
TEST(PageRead, EditableRegionsAndOtherLanguagesHideTheirSecrets) {
  const std::string snapshot =
      "- generic \"Passwort Notiz\" [ref=e4] editable [contenteditable]: Notiz\n"
      "  - StaticText \"Notiz\"\n"
      "- generic \"Entwurf\" [ref=e5] editable [contenteditable]: Hallo\n"
      "  - StaticText \"Hallo\"\n"
      "- textbox \"Kartennummer\" [ref=e1]: 4111\n"
      "- textbox \"Postleitzahl\" [ref=e6]: 10115\n"
      "- generic \"Feld\" [ref=e7] editable [contenteditable]: Geheim 1\n"
      "  - paragraph: Geheim 1\n"
      "  - StaticText \"Geheim 2\"";
  EXPECT_EQ(hide_secret_values(snapshot, {"Geheim 1\nGeheim 2"}),
            "- generic \"Passwort Notiz\" [ref=e4] editable [contenteditable]: (filled; hidden: a "
            "secret field)\n"
            "- generic \"Entwurf\" [ref=e5] editable [contenteditable]: Hallo\n"
            "  - StaticText \"Hallo\"\n"
            "- textbox \"Kartennummer\" [ref=e1]: (filled; hidden: a secret field)\n"
            "- textbox \"Postleitzahl\" [ref=e6]: 10115\n"
            "- generic \"Feld\" [ref=e7] editable [contenteditable]: (filled; hidden: a secret "
            "field)");
}

TEST(PageRead, SecretValuesComeFromTheFieldsThePageMarks) {
  const Json fields = Json::array({
      Json{{"value", "5555"}, {"autocomplete", "cc-number"}, {"label", "Number"}},
      Json{{"value", "771204"}, {"name", "otp"}, {"label", "Code"}},
      Json{{"value", "x1"}, {"id", "userPassword"}},
      Json{{"value", "Quay"}, {"label", "Nickname"}, {"autocomplete", "nickname"}},
      Json{{"value", ""}, {"label", "Card number"}},
      Json("not a field"),
  });
  EXPECT_EQ(secret_field_values(fields), (std::vector<std::string>{"5555", "771204", "x1"}));
  EXPECT_TRUE(secret_field_values(Json("no list")).empty());
}

TEST(PageRead, LongTextIsCutAtALineAndSaysWhere) {
  EXPECT_EQ(cut_page_text("short\ntext", 100), "short\ntext");
  std::string text;
  for (int i = 0; i < 100; ++i) {
    text += "- button \"Row " + std::to_string(i) + "\" [ref=e" + std::to_string(i) + "]\n";
  }
  text.pop_back();
  const std::string cut = cut_page_text(text, 1000);
  EXPECT_LE(count_chars(cut), 1000u);
  const std::size_t note = cut.find("\n[The page's text was cut at ");
  ASSERT_NE(note, std::string::npos) << cut;
  const std::string kept = cut.substr(0, note);
  EXPECT_TRUE(text.starts_with(kept + "\n"));
  EXPECT_EQ(cut.substr(note),
            "\n[The page's text was cut at " + std::to_string(count_chars(kept)) + " of " +
                std::to_string(count_chars(text)) +
                " characters. Controls past the cut can still be acted on by name, or seen in a "
                "screenshot after scrolling down.]");
}

}  // namespace
}  // namespace nrv
