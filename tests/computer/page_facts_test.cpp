// The small tests behind what a browser step is judged by besides its element: which keys only
// move, the option a list's markup names, and a dialog's question as the person sees it.

#include <gtest/gtest.h>

#include <string>

#include "nrv/base/text.hpp"
#include "nrv/computer/browser_page.hpp"
#include "nrv/computer/dialog_question.hpp"
#include "nrv/computer/list_options.hpp"
#include "nrv/computer/page_keys.hpp"

namespace nrv {
namespace {

// Key names match whatever their case ("up", "pagedown"), and "Esc" counts like "Escape". Only
// numbered function keys count, so "F" and "F0" do not. A modifier makes a key count as more than
// a move, except for Shift+Tab.
TEST(PageKeys, KeysThatOnlyMove) {
  for (const char* key : {"ArrowDown", "up", "PageUp", "pagedown", "Home", "End", "Tab",
                          "Shift+Tab", "Escape", "Esc", "F5", "F12"}) {
    EXPECT_TRUE(is_move_only_key(key)) << key;
  }
  for (const char* key : {"Enter", "Control+Enter", "Delete", "Backspace", "e", "Space",
                          "Control+Home", "Alt+ArrowLeft", "Control+Tab", "F", "F0", "Shift+a"}) {
    EXPECT_FALSE(is_move_only_key(key)) << key;
  }
}

// The value attribute is tried first, then the label. A label attribute wins over the option's
// text, as with "send". The text is trimmed at its ends but keeps its inner newline, entities are
// decoded, and the wanted string is trimmed before matching. No match, or empty markup, gives
// nullopt.
TEST(PageFacts, TheChosenOptionByValueElseByLabel) {
  const std::string markup =
      "<option value=\"\">Choose an action</option>"
      "<optgroup label=\"Act\"><option value=\"delete\">  Delete selected\n invoices "
      "</option><option value=\"send\" label=\"Send now\">send</option></optgroup>"
      "<option>Fish &amp; chips</option><option value=\"date\">Date posted</option>";
  EXPECT_EQ(chosen_option_label(markup, "delete"), "Delete selected\n invoices");
  EXPECT_EQ(chosen_option_label(markup, "send"), "Send now");
  EXPECT_EQ(chosen_option_label(markup, "Send now"), "Send now");
  EXPECT_EQ(chosen_option_label(markup, " Date posted "), "Date posted");
  EXPECT_EQ(chosen_option_label(markup, "Fish & chips"), "Fish & chips");
  EXPECT_EQ(chosen_option_label(markup, "Remove all"), std::nullopt);
  EXPECT_EQ(chosen_option_label("", "x"), std::nullopt);
}

TEST(PageFacts, ADialogsQuestionIsItsNameAndDescriptionCut) {
  // Runs of whitespace become one space, name and description are joined by a space, and an empty
  // part adds no space.
  EXPECT_EQ(dialog_question_text("Delete invoice 3\n for good?", "  It can't be  brought back. "),
            "Delete invoice 3 for good? It can't be brought back.");
  EXPECT_EQ(dialog_question_text("", "Your changes will be lost."), "Your changes will be lost.");
  EXPECT_EQ(dialog_question_text("Clear the note?", ""), "Clear the note?");
  // 200 + 1 + 200 characters are cut to kDialogQuestionChars characters. The whole name is kept,
  // with the description after it.
  const std::string question = dialog_question_text(std::string(200, 'a'), std::string(200, 'b'));
  EXPECT_EQ(count_chars(question), kDialogQuestionChars);
  EXPECT_TRUE(question.starts_with(std::string(200, 'a') + " b"));
}

// Nodes of an accessibility tree as the browser gives them, built from a nested description.
class Tree {
 public:
  // Adds a node under `parent` (none for the root) and gives its id.
  std::string add(const std::optional<std::string>& parent, const std::string& role,
                  const std::string& name = "", Json more = Json::object()) {
    // Ids are one-based positions, so node id n lives at nodes_[n - 1], which the parent lookup
    // below relies on.
    const std::string id = std::to_string(nodes_.size() + 1);
    // Extra fields go in first, so nodeId, role, name and childIds overwrite any of the same name.
    Json node = std::move(more);
    node["nodeId"] = id;
    node["role"] = Json{{"type", "role"}, {"value", role}};
    if (!name.empty()) {
      // An empty name leaves no "name" key at all, like a node the browser gives without one.
      node["name"] = Json{{"type", "computedString"}, {"value", name}};
    }
    node["childIds"] = Json::array();
    nodes_.push_back(std::move(node));
    if (parent) {
      // The parent must already have been added, since its id is turned back into an index here.
      nodes_[std::stoul(*parent) - 1]["childIds"].push_back(id);
    }
    return id;
  }
  // A text of its own under `parent`, as a paragraph or heading holds it.
  void text(const std::string& parent, const std::string& role, const std::string& text) {
    // The holder carries the text as its name, and a StaticText child carries the same text.
    const std::string holder = add(parent, role, text);
    add(holder, "StaticText", text);
  }
  const Json& nodes() const { return nodes_; }

 private:
  Json nodes_ = Json::array();
};

TEST(PageFacts, ADialogsQuestionIsItsOwnTextNotItsControlsListsOrLiveRegions) {
  Tree tree;
  const std::string page = tree.add(std::nullopt, "RootWebArea", "Shop");
  tree.text(page, "paragraph", "Delete everything?");  // outside the dialog
  const std::string dialog = tree.add(page, "alertdialog");
  tree.text(dialog, "heading", "Remove card");
  const std::string box = tree.add(dialog, "generic");
  tree.text(box, "paragraph", "Remove the card ending 4242\n from your account?");
  const std::string label = tree.add(dialog, "LabelText");
  tree.add(label, "StaticText", "Send me a copy");
  tree.add(dialog, "checkbox", "Send me a copy");
  const std::string list = tree.add(dialog, "list");
  tree.text(list, "listitem", "Delete old files");
  const std::string log = tree.add(dialog, "log");
  tree.text(log, "paragraph", "please delete the old file");
  const std::string live = tree.add(
      dialog, "generic", "",
      Json{{"properties",
            Json::array({Json{{"name", "live"},
                              {"value", Json{{"type", "token"}, {"value", "polite"}}}}})}});
  tree.add(live, "StaticText", "Saved");
  const std::string hidden = tree.add(dialog, "generic", "", Json{{"ignored", true}});
  tree.add(hidden, "StaticText", "Shown to nobody", Json{{"ignored", true}});
  const std::string inner = tree.add(dialog, "dialog", "Inner");
  tree.text(inner, "paragraph", "Pay now?");
  tree.add(inner, "button", "Pay");
  tree.add(dialog, "button", "Cancel");
  tree.add(dialog, "button", "Confirm");

  // The dialog is found from the control, named by its role and name. Its question is the heading
  // plus the paragraph nested in a generic box, with the newline collapsed. The text outside the
  // dialog, the label and checkbox, the list, the log, the live region, the ignored nodes, the
  // inner dialog and the buttons are all left out.
  const auto asked = dialog_asked_in_tree(tree.nodes(), "button", "Confirm");
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(asked->question, "Remove card Remove the card ending 4242 from your account?");
  EXPECT_FALSE(asked->notice);
  // The dialog inside holds its own button, and asks its own question.
  const auto inner_asked = dialog_asked_in_tree(tree.nodes(), "button", "Pay");
  ASSERT_TRUE(inner_asked.has_value());
  EXPECT_EQ(inner_asked->question, "Inner Pay now?");
  // A control outside every dialog answers none.
  EXPECT_FALSE(dialog_asked_in_tree(tree.nodes(), "button", "Elsewhere").has_value());
  EXPECT_FALSE(dialog_asked_in_tree(tree.nodes(), "link", "Confirm").has_value());
}

TEST(PageFacts, ADialogOfOneButtonThatAsksNothingIsANotice) {
  struct Case {
    std::string text;
    std::vector<std::string> buttons;
    bool notice;
  };
  for (const Case& c :
       std::vector<Case>{{"Your message has been sent.", {"OK"}, true},
                         {"Item removed from your cart.", {"OK"}, true},
                         {"Delete your account?", {"OK"}, false},
                         {"Delete invoice 3 for good\uFF1F", {"Yes"}, false},
                         {"Your data may be transferred.", {"Accept", "Reject"}, false}}) {
    SCOPED_TRACE(c.text);
    Tree tree;
    const std::string page = tree.add(std::nullopt, "RootWebArea");
    // An explicit "ignored": false still counts as shown.
    const std::string dialog = tree.add(page, "dialog", "", Json{{"ignored", false}});
    tree.text(dialog, "paragraph", c.text);
    for (const std::string& button : c.buttons) {
      tree.add(dialog, "button", button);
    }
    const auto asked = dialog_asked_in_tree(tree.nodes(), "button", c.buttons.front());
    ASSERT_TRUE(asked.has_value());
    EXPECT_EQ(asked->question, c.text);
    EXPECT_EQ(asked->notice, c.notice);
  }
  // A dialog that is not shown holds nothing.
  Tree tree;
  const std::string page = tree.add(std::nullopt, "RootWebArea");
  const std::string dialog = tree.add(page, "dialog", "Gone", Json{{"ignored", true}});
  tree.add(dialog, "button", "OK");
  EXPECT_FALSE(dialog_asked_in_tree(tree.nodes(), "button", "OK").has_value());
}

TEST(PageFacts, ADialogsQuestionSaysItsNameOnceAndIsCut) {
  // A name equal to the first text is said only once.
  EXPECT_EQ(dialog_question_text("Remove card", "", {"Remove card", "Remove the card?"}),
            "Remove card Remove the card?");
  const std::string long_text =
      dialog_question_text("", "", {std::string(250, 'a'), std::string(250, 'b')});
  EXPECT_EQ(count_chars(long_text), kDialogQuestionChars);
}

// The focused element is named by the accessibility tree; a text field stays one; a name
// without words brings what describes it; only an element without a role brings its text.
TEST(PageFacts, TheFocusedElementIsNamedAsTheTreeNamesIt) {
  const Json probe{{"role", "button"},   {"name", "probe's"}, {"type", "image"},
                   {"autocomplete", ""}, {"title", "Delete"}, {"text", "inner"}};
  struct Case {
    AxNaming naming;
    Json expected;
  };
  // A button whose name has words takes the tree's name, and its "text" is dropped. An empty name
  // or one without words gains "described" from the description and title; when these are the
  // same, it appears once. A generic role joins description and title, "Bin Delete", and keeps
  // "text".
  const std::vector<Case> cases{
      {{"button", "Buy now", ""},
       Json{{"role", "button"},
            {"name", "Buy now"},
            {"type", "image"},
            {"autocomplete", ""},
            {"title", "Delete"}}},
      {{"button", "", ""},
       Json{{"role", "button"},
            {"name", ""},
            {"type", "image"},
            {"autocomplete", ""},
            {"title", "Delete"},
            {"described", "Delete"}}},
      {{"button", "\U0001F5D1", "Delete"},
       Json{{"role", "button"},
            {"name", "\U0001F5D1"},
            {"type", "image"},
            {"autocomplete", ""},
            {"title", "Delete"},
            {"described", "Delete"}}},
      {{"generic", "", "Bin"},
       Json{{"role", "generic"},
            {"name", ""},
            {"type", "image"},
            {"autocomplete", ""},
            {"title", "Delete"},
            {"described", "Bin Delete"},
            {"text", "inner"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(focus_named(probe, c.naming), c.expected) << c.naming.role << c.naming.name;
  }
  // A field whose role is textbox stays a textbox even when the tree says generic. A searchbox
  // role from the tree replaces it. Both drop the typed text.
  const Json field{{"role", "textbox"}, {"name", "probe's"}, {"type", ""}, {"text", "typed"}};
  EXPECT_EQ(focus_named(field, AxNaming{"generic", "Message", ""}),
            (Json{{"role", "textbox"}, {"name", "Message"}, {"type", ""}}));
  EXPECT_EQ(focus_named(field, AxNaming{"searchbox", "Find", ""}),
            (Json{{"role", "searchbox"}, {"name", "Find"}, {"type", ""}}));
  // A node without a role gives no naming. A role without a name gives an empty name.
  EXPECT_FALSE(ax_naming_of(Json{{"name", Json{{"value", "x"}}}}).has_value());
  const std::optional<AxNaming> unnamed = ax_naming_of(Json{{"role", Json{{"value", "button"}}}});
  ASSERT_TRUE(unnamed.has_value());
  EXPECT_EQ(unnamed->name, "");
}

TEST(PageFacts, NamesWithoutWordsAndElementsWithoutARole) {
  // An empty name, a lone symbol or pictograph, or punctuation with spaces has no words. Digits
  // and letters of any script do.
  for (const std::string_view name : {"", "\U0001F5D1", "\u00D7", "\u2192", " + "}) {
    EXPECT_FALSE(says_in_words(name)) << name;
  }
  for (const std::string_view name : {"Delete", "3", "\u00C5pne", "\u9001\u4FE1"}) {
    EXPECT_TRUE(says_in_words(name)) << name;
  }
  // Generic and LabelText elements may not tell what they are, whatever their name. A button may
  // not tell only when its name has no words.
  EXPECT_TRUE(may_not_tell("generic", "Send"));
  EXPECT_TRUE(may_not_tell("LabelText", "Buy now"));
  EXPECT_TRUE(may_not_tell("button", "\u00D7"));
  EXPECT_FALSE(may_not_tell("button", "Next page"));
}

}  // namespace
}  // namespace nrv
