/*
 * Tests how page-read text is shaped before it is shown. Secret field values give way to a note
 * and the lines under them drop, and secret values come from the field entries the page marks.
 * Long text is cut at a line with a note saying where, and each line's own ref is found past
 * quoted names and values. Hidden controls are marked and boxes judged hidden, and drawn regions
 * are named for a screenshot. Each test feeds snapshot text or Json entries and compares the exact
 * result.
 */
#include "browser/page_read.hpp"

#include <gtest/gtest.h>

#include "nrv/base/text.hpp"

namespace nrv {
namespace {

// A secret field's value after the colon becomes the note, and every deeper line under it goes
// too, as the StaticText, generic and popup lines show. So does the recovery phrase's second line,
// which has no dash. A button whose name holds Password keeps its line, and PIN, holding nothing,
// gets no note.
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
  // The LabelText and its own StaticText stay, since they sit beside the card field at its depth,
  // not under it.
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
            "- textbox \"Pw\" [ref=e16]: (filled; hidden: a secret field)");
}

// An editable region of any role is judged as a field, and the text of a secret it holds is
// hidden in the text lines under it too; German labels are secret as English ones are.
TEST(PageRead, EditableRegionsAndOtherLanguagesHideTheirSecrets) {
  // Entwurf is an editable region with no secret name and keeps both its value and its text line;
  // Postleitzahl stays as well.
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
  // Feld's name marks no secret, so it is hidden through the listed two-line value, whose lines
  // match its paragraph and StaticText text; both lines under it go.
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
  // Entries are marked secret by a cc-number autocomplete, an otp name or an id holding Password.
  // A nickname autocomplete is not secret, and an empty value gives nothing even under a
  // card-number label. An entry that is not an object is passed over.
  const Json fields = Json::array({
      Json{{"value", "5555"}, {"autocomplete", "cc-number"}, {"label", "Number"}},
      Json{{"value", "771204"}, {"name", "otp"}, {"label", "Code"}},
      Json{{"value", "x1"}, {"id", "userPassword"}},
      Json{{"value", "Quay"}, {"label", "Nickname"}, {"autocomplete", "nickname"}},
      Json{{"value", ""}, {"label", "Card number"}},
      Json("not a field"),
  });
  // Values come back in the entries' order.
  EXPECT_EQ(secret_field_values(fields), (std::vector<std::string>{"5555", "771204", "x1"}));
  // Fields that are not an array give no values.
  EXPECT_TRUE(secret_field_values(Json("no list")).empty());
}

// A box of a number split into boxes, as the field look gives it: secret when any box is, or when
// what names the boxes together names a secret; the whole number counts among the values.
TEST(PageRead, ABoxIsAsSecretAsTheNumberItTakesPartOf) {
  // The empty label leaves only group and groupLabel to make an entry secret.
  const Json plain = Json{{"value", "4242"}, {"label", ""}};
  struct Case {
    std::string_view what;
    Json group;
    std::string group_label;
    bool secret;
  };
  // A lone box (an empty group) stays plain even under a card-number legend, so the group's label
  // counts only when there is a group. Phone, birth date and postcode labels are not secret, and
  // Discardnumber shows that a word inside another does not count.
  const std::vector<Case> cases{
      {"a box of its own", Json::array(), "", false},
      {"a box of its own under a secret legend", Json::array(), "Card number", false},
      {"one box marked as a card number",
       Json::array({Json{{"value", "4242"}, {"autocomplete", "cc-number"}}, plain}), "", true},
      {"a card number legend", Json::array({plain, plain}), "Card number", true},
      {"a security code label", Json::array({plain, plain}), "Security code", true},
      {"a verification code label", Json::array({plain, plain}), "Enter your verification code",
       true},
      {"a CVV label", Json::array({plain, plain}), "CVV", true},
      {"a one-time code label", Json::array({plain, plain}), "One-time code", true},
      {"a phone number", Json::array({plain, plain}), "Phone number", false},
      {"a date of birth", Json::array({plain, plain}), "Date of birth", false},
      {"a postcode", Json::array({plain, plain}), "Postcode", false},
      {"a word only inside another", Json::array({plain, plain}), "Discardnumber", false},
  };
  // Each case checks the verdict and that secret_field_values gives something exactly when the
  // entry is secret.
  for (const Case& c : cases) {
    Json entry = plain;
    entry["group"] = c.group;
    entry["groupLabel"] = c.group_label;
    EXPECT_EQ(secret_entry(entry), c.secret) << c.what;
    EXPECT_EQ(secret_field_values(Json::array({entry})).empty(), !c.secret) << c.what;
  }
  Json card = plain;
  card["group"] = Json::array({Json{{"value", "4242"}}, Json{{"value", "1881"}}});
  card["groupLabel"] = "Card number";
  // The boxes' values joined in order, 4242 then 1881 as 42421881, follow the entry's own value
  // 4242.
  EXPECT_EQ(secret_entry_values(card), (std::vector<std::string>{"4242", "42421881"}));
}

TEST(PageRead, LongTextIsCutAtALineAndSaysWhere) {
  // Text within the limit comes back unchanged, with no note.
  EXPECT_EQ(cut_page_text("short\ntext", 100), "short\ntext");
  std::string text;
  // A hundred button lines, the last newline dropped, run well past 1000 characters.
  for (int i = 0; i < 100; ++i) {
    text += "- button \"Row " + std::to_string(i) + "\" [ref=e" + std::to_string(i) + "]\n";
  }
  text.pop_back();
  const std::string cut = cut_page_text(text, 1000);
  // The limit is counted in characters by count_chars and covers the note as well as the kept
  // text.
  EXPECT_LE(count_chars(cut), 1000u);
  const std::size_t note = cut.find("\n[The page's text was cut at ");
  ASSERT_NE(note, std::string::npos) << cut;
  const std::string kept = cut.substr(0, note);
  // The kept part ends where a source line ends, since the source goes on with a newline right
  // after it.
  EXPECT_TRUE(text.starts_with(kept + "\n"));
  EXPECT_EQ(cut.substr(note),
            "\n[The page's text was cut at " + std::to_string(count_chars(kept)) + " of " +
                std::to_string(count_chars(text)) +
                " characters. Controls past the cut can still be acted on by name, or seen in a "
                "screenshot after scrolling down.]");
}

TEST(PageRead, ALineGivesOutOnlyItsOwnRef) {
  struct Case {
    std::string line;
    std::optional<std::string> ref;
  };
  // A ref counts only in the attribute bracket after the role and an optional closed quoted name,
  // where escaped quotes and backslashes are skipped. A ref after the value's colon or inside
  // StaticText is not the line's. An unclosed name, an empty ref number, a key merely ending in
  // ref, or a line without its leading dash give none.
  const std::vector<Case> cases{
      {"- button \"OK\" [ref=e4]", "e4"},
      {"  - checkbox \"Keep\" [checked=false, ref=e12]", "e12"},
      {"- Iframe [ref=e3]", "e3"},
      {"- generic \"Note\" [ref=e21] editable [contenteditable]: hi", "e21"},
      {"- button \"a \\\"b\\\" [ref=e1] \\\\ c\" [ref=e20]", "e20"},
      {"- textbox \"v\" [ref=e22]: x [ref=e9]", "e22"},
      {"- paragraph: see [ref=e9]", std::nullopt},
      {"- StaticText \"[ref=e9]\"", std::nullopt},
      {"- button \"unclosed [ref=e9]", std::nullopt},
      {"- button [ref=e]", std::nullopt},
      {"- button [xref=e9]", std::nullopt},
      {"button [ref=e9]", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<LineRef> own = own_line_ref(c.line);
    EXPECT_EQ(own ? std::optional<std::string>(own->ref) : std::nullopt, c.ref) << c.line;
    if (own) {
      // On every found case attributes_end indexes a closing bracket of the line.
      EXPECT_EQ(c.line[own->attributes_end], ']') << c.line;
    }
  }
}

TEST(PageRead, HiddenControlsAreMarkedInTheirLines) {
  const std::string snapshot =
      "- form\n"
      "  - textbox \"Email\" [ref=e1]\n"
      "  - textbox \"ref=e3 is here\" [ref=e2]: old\n"
      "  - button \"Join [ref=e1]\" [level=1, ref=e3]\n"
      "  - text: ref=e4";
  // Only each line's own ref is taken, so ref=e3 in a name, [ref=e1] in a quoted name and the bare
  // ref=e4 after text count for nothing.
  EXPECT_EQ(snapshot_refs(snapshot), (std::vector<std::string>{"e1", "e2", "e3"}));
  // The mark goes right after the attribute bracket, before any value colon, and only on lines
  // whose own ref is listed.
  EXPECT_EQ(mark_hidden(snapshot, {"e2", "e3"}),
            "- form\n"
            "  - textbox \"Email\" [ref=e1]\n"
            "  - textbox \"ref=e3 is here\" [ref=e2] (hidden from the person): old\n"
            "  - button \"Join [ref=e1]\" [level=1, ref=e3] (hidden from the person)\n"
            "  - text: ref=e4");
  // An empty list leaves the text as it was.
  EXPECT_EQ(mark_hidden(snapshot, {}), snapshot);
}

TEST(PageRead, ABoxIsHiddenWhenOfNoSizeOrFoundHidden) {
  // found lists boxes found hidden, each as x, y, width and height.
  const Json found = Json{{"hidden", Json::array({Json::array({-9999, 8, 185, 21})})}};
  struct Case {
    Json box;
    bool hidden;
  };
  // The test expects x of -9999.2 to match the found box at -9999. A width of 0 or a height of 0.5
  // counts as no size, while a box lacking sizes, or null, is not hidden.
  const std::vector<Case> cases{
      {Json{{"x", -9999.2}, {"y", 8}, {"width", 185}, {"height", 21}}, true},
      {Json{{"x", 50}, {"y", 8}, {"width", 185}, {"height", 21}}, false},
      {Json{{"x", 50}, {"y", 8}, {"width", 0}, {"height", 21}}, true},
      {Json{{"x", 50}, {"y", 8}, {"width", 185}, {"height", 0.5}}, true},
      {Json{{"x", 50}}, false},
      {Json(nullptr), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(box_hidden(c.box, found), c.hidden) << c.box.dump();
  }
  // With no found list the same far-off box is not hidden: its place alone hides nothing.
  EXPECT_FALSE(box_hidden(Json{{"x", -9999}, {"y", 8}, {"width", 185}, {"height", 21}}, Json{}));
}

}  // namespace
TEST(PageRead, DrawnRegionsAreNamedWithWhereToLook) {
  // Each region gives a kind, a name and a box; the note names it by kind, quoted name if any,
  // width×height and x,y.
  const Json chart{{"kind", "canvas"}, {"name", "Sales"}, {"x", 8},
                   {"y", 60},          {"width", 600},    {"height", 300}};
  const Json map{{"kind", "image map"}, {"name", ""},   {"x", 0}, {"y", 0},
                 {"width", 400},        {"height", 200}};
  struct Case {
    Json found;
    bool empty;
    std::string note;
  };
  // The empty flag picks the wording for a page wholly drawn or only partly drawn. No regions,
  // found not being an object, or a region without its box give an empty note.
  const std::vector<Case> cases{
      {Json{{"regions", Json::array({chart})}}, true,
       "(the page draws its content, which a read cannot give; look at a screenshot to see it: "
       "a canvas \"Sales\" of 600×300 at 8,60.)"},
      {Json{{"regions", Json::array({chart, map})}}, false,
       "(part of the page is drawn, which a read cannot give; look at a screenshot to see it: "
       "a canvas \"Sales\" of 600×300 at 8,60; an image map of 400×200 at 0,0.)"},
      {Json{{"regions", Json::array()}}, true, ""},
      {Json::array(), true, ""},
      {Json{{"regions", Json::array({Json{{"kind", "canvas"}}})}}, true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(drawn_note(c.found, c.empty), c.note) << c.found.dump();
  }
  // The empty-page marker counts as empty even with a leading space and a trailing newline, and so
  // does empty text.
  EXPECT_TRUE(snapshot_empty(" (empty page)\n"));
  EXPECT_TRUE(snapshot_empty(""));
  EXPECT_FALSE(snapshot_empty("- heading \"Launch\" [ref=e1]"));
}

}  // namespace nrv
