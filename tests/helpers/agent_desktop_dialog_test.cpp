// What the desktop helper tells of a dialog from a read of it: its question (title, description,
// labels; never its controls or the files it lists), its default button, and which buttons lie in
// it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dialog_question.hpp"
#include "element_reads.hpp"

namespace nrv::desktop {
namespace {

ElementNode node(std::string role, std::string name, std::vector<ElementNode> children = {},
                 std::vector<std::string> states = {}) {
  ElementNode made;
  made.role = std::move(role);
  made.name = std::move(name);
  made.children = std::move(children);
  made.states = std::move(states);
  return made;
}

// gedit's question before it replaces a file, as GTK's message dialog shows it.
ElementNode replace_question() {
  return node(
      "alert", "Question",
      {node("generic", "",
            {node("text",
                  "A file named \u201cother.txt\u201d already exists.  Do you want to replace it?"),
             node("text", "Replacing it will overwrite\nits contents.")}),
       node("generic", "",
            {node("button", "Cancel"),
             node("button", "Replace", {}, {"focused", "is-default", "showing"})})},
      {"modal", "showing"});
}

TEST(DialogQuestion, TitleAndLabelsWithoutTheControls) {
  const DialogFacts facts = dialog_facts(replace_question());
  EXPECT_EQ(facts.question,
            "Question A file named \u201cother.txt\u201d already exists. Do you want to replace "
            "it? Replacing it will overwrite its contents.");
  EXPECT_EQ(facts.default_button, "Replace");
}

TEST(DialogQuestion, LeavesOutListsControlsHiddenTextAndInnerDialogs) {
  ElementNode hidden = node("text", "Hidden words");
  hidden.hidden = true;
  ElementNode chooser =
      node("dialog", "Save As",
           {node("text", "Name:"), node("textbox", "Name"),
            node("list", "", {node("listitem", "", {node("text", "delete-me.txt")})}),
            node("table", "", {node("row", "", {node("cell", "Clear old files.txt")})}),
            node("button", "Recent", {node("text", "Discard everything")}), hidden,
            node("dialog", "Inner", {node("text", "Erase the disk?")}, {"modal"}),
            node("button", "Save", {}, {"is-default"})},
           {"modal"});
  chooser.description = "Save As";  // repeats the title: said once
  const DialogFacts facts = dialog_facts(chooser);
  EXPECT_EQ(facts.question, "Save As Name:");
  EXPECT_EQ(facts.default_button, "Save");
}

TEST(DialogQuestion, CutAtThreeHundredCharacters) {
  ElementNode long_one = node("alert", "", {node("text", std::string(400, 'x'))});
  EXPECT_EQ(dialog_facts(long_one).question, std::string(300, 'x'));
  EXPECT_EQ(dialog_facts(node("alert", "")).question, "");
  EXPECT_EQ(dialog_facts(node("alert", "")).default_button, "");
}

TEST(DialogQuestion, OnlyAlertsAndModalDialogsAsk) {
  EXPECT_TRUE(is_asking_dialog(node("alert", "")));
  EXPECT_TRUE(is_asking_dialog(node("dialog", "Save As", {}, {"modal", "showing"})));
  // gedit's find-and-replace dialog leaves its window working, as a find bar does.
  EXPECT_FALSE(is_asking_dialog(node("dialog", "Replace", {}, {"showing"})));
  EXPECT_FALSE(is_asking_dialog(node("window", "Notes", {}, {"modal"})));
}

TEST(DialogQuestion, ButtonsOfAReadCarryTheirDialogsQuestion) {
  ElementNode window = node(
      "window", "draft.txt - gedit",
      {node("button", "Replace All"),
       node("dialog", "Replace", {node("text", "Find"), node("button", "Replace")}, {"showing"}),
       replace_question()});
  mark_dialog_buttons(window);
  EXPECT_EQ(window.children[0].dialog, std::nullopt) << "a main window's button";
  EXPECT_EQ(window.children[1].children[1].dialog, std::nullopt) << "a dialog that leaves its app";
  const ElementNode& question = window.children[2];
  EXPECT_EQ(question.dialog, std::nullopt) << "the alert itself is no button";
  EXPECT_EQ(question.children[0].children[0].dialog, std::nullopt) << "a label";
  for (const ElementNode& button : question.children[1].children) {
    EXPECT_EQ(button.dialog, dialog_facts(replace_question()).question) << button.name;
  }
  // A read of the dialog alone, its root the dialog.
  ElementNode alone = replace_question();
  mark_dialog_buttons(alone);
  EXPECT_EQ(alone.children[1].children[1].dialog, dialog_facts(replace_question()).question);
}

}  // namespace
}  // namespace nrv::desktop
