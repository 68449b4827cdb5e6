// The small tests behind what a browser step is judged by besides its element: which keys only
// move, the option a list's markup names, and a dialog's question as the person sees it.

#include <gtest/gtest.h>

#include <string>

#include "nrv/base/text.hpp"
#include "nrv/computer/dialog_question.hpp"
#include "nrv/computer/list_options.hpp"
#include "nrv/computer/page_keys.hpp"

namespace nrv {
namespace {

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
  EXPECT_EQ(dialog_question_text("Delete invoice 3\n for good?", "  It can't be  brought back. "),
            "Delete invoice 3 for good? It can't be brought back.");
  EXPECT_EQ(dialog_question_text("", "Your changes will be lost."), "Your changes will be lost.");
  EXPECT_EQ(dialog_question_text("Clear the note?", ""), "Clear the note?");
  const std::string question = dialog_question_text(std::string(200, 'a'), std::string(200, 'b'));
  EXPECT_EQ(count_chars(question), kDialogQuestionChars);
  EXPECT_TRUE(question.starts_with(std::string(200, 'a') + " b"));
}

}  // namespace
}  // namespace nrv
