// The states a read tells of a control, out of the helper's states, and the click's answer.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/control_states.hpp"

namespace nrv {
namespace {

using desktop_detail::clicked_outcome;
using desktop_detail::seen_states;
using desktop_detail::seen_states_part;

// Each case builds a node from only a role and a states list, reads its seen states, and compares
// the text part they make; the node is printed when a case fails.
TEST(ControlStates, AReadTellsTheStatesAPersonSees) {
  struct Case {
    const char* role;
    std::vector<std::string> states;
    const char* part;
  };
  // The table shows the rules. Unchecked reads "not checked" for checkbox and radio even with no
  // states, and indeterminate reads "partly checked". A button is pressed or not only when
  // checkable or pressed, and once expandable its expansion is all it shows. Selected comes before
  // expanded, joined by a comma. Selectable alone, or combobox and textbox states, add nothing.
  const Case cases[] = {
      {"checkbox", {"checked", "focusable"}, " (checked)"},
      {"checkbox", {"focusable"}, " (not checked)"},
      {"checkbox", {"indeterminate"}, " (partly checked)"},
      {"radio", {}, " (not checked)"},
      {"menuitemcheckbox", {"checked"}, " (checked)"},
      {"button", {"focusable"}, ""},
      {"button", {"checkable"}, " (not pressed)"},
      {"button", {"checkable", "checked"}, " (pressed)"},
      {"button", {"pressed"}, " (pressed)"},
      {"button", {"expandable"}, " (collapsed)"},
      {"button", {"expandable", "expanded", "checked"}, " (expanded)"},
      {"treeitem", {"selectable", "selected", "expandable", "expanded"}, " (selected, expanded)"},
      {"row", {"selectable"}, ""},
      {"listitem", {"checkable", "checked"}, " (checked)"},
      {"listitem", {"selected"}, " (selected)"},
      {"combobox", {"expandable"}, ""},
      {"textbox", {"checked"}, ""},
  };
  for (const Case& c : cases) {
    // Building the node from an initializer list gives a JSON object with exactly the keys "role"
    // and "states".
    const Json node{{"role", c.role}, {"states", c.states}};
    EXPECT_EQ(seen_states_part(seen_states(node)), c.part) << node;
  }
  // A node with no "states" key, or with no "role" key, yields an empty set of seen states.
  EXPECT_TRUE(seen_states(Json{{"role", "checkbox"}}).empty());
  EXPECT_TRUE(seen_states(Json{{"states", {"checked"}}}).empty());
}

TEST(ControlStates, AClickSaysTheStateItLeft) {
  // Wraps the given data in a reply marked ok and keeps only the text of the outcome
  // clicked_outcome makes from it.
  const auto answer = [](Json data) {
    Envelope reply;
    reply.ok = true;
    reply.data = std::move(data);
    return clicked_outcome(reply, "Clicked.").text;
  };
  EXPECT_EQ(answer({{"role", "checkbox"}, {"name", "Remember me"}, {"states", {"checked"}}}),
            "Clicked. \"Remember me\" is now checked.");
  // An empty name is spoken as "It"; two states are joined with "and", and an expandable item that
  // is not expanded reads as collapsed.
  EXPECT_EQ(answer({{"role", "treeitem"}, {"name", ""}, {"states", {"selected", "expandable"}}}),
            "Clicked. It is now selected and collapsed.");
  // An empty states list adds nothing, and neither does a reply that carries only a ref.
  EXPECT_EQ(answer({{"role", "button"}, {"name", "OK"}, {"states", Json::array()}}), "Clicked.");
  EXPECT_EQ(answer({{"ref", "r.1"}}), "Clicked.");
  // window_closed and app_answering each add their own sentence after the base text.
  EXPECT_EQ(answer({{"ref", "r.1"}, {"window_closed", true}}), "Clicked. Its window closed.");
  EXPECT_EQ(answer({{"ref", "r.1"}, {"app_answering", false}}),
            "Clicked. Its app has not answered since: look (read the window with "
            "get_window_state, or list the windows with list_windows) before clicking it again.");
  // Only the JSON true for window_closed and the JSON false for app_answering count: a string or a
  // number adds nothing.
  EXPECT_EQ(answer({{"ref", "r.1"}, {"window_closed", "yes"}, {"app_answering", 0}}), "Clicked.");
  // The opened window is told by its title, before the sentence about the state the click left.
  EXPECT_EQ(answer({{"role", "checkbox"},
                    {"name", "Enable sync"},
                    {"states", {"checked"}},
                    {"opened", {{"id", "w-9"}, {"title", "Are you sure?"}}}}),
            "Clicked. It opened the window \"Are you sure?\". \"Enable sync\" is now checked.");
  // A reply that is not ok gives an error outcome whose text is the error's message, not the base
  // text passed in.
  Envelope failed;
  failed.ok = false;
  failed.error = EnvelopeError{.code = "X", .message = "No click.", .suggestion = std::nullopt};
  const EngineOutcome outcome = clicked_outcome(failed, "Clicked.");
  EXPECT_TRUE(outcome.is_error);
  EXPECT_EQ(outcome.text, "No click.");
}

}  // namespace
}  // namespace nrv
