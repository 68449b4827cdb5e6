#pragma once

// What a dialog asks: its title and its text, and the button it presses for Enter. A plain "Yes"
// or "OK" says nothing of its own; the question it answers says what it does, and the guard
// judges the two together. Only the dialog's own words count, never its other controls or the
// files it lists.

#include <optional>
#include <string>

#include "accessible_tree.hpp"

using AtspiAccessible = struct _AtspiAccessible;

namespace nrv::desktop {

// A dialog's question is cut to this many characters: the guard reads no more of it.
inline constexpr std::size_t kDialogQuestionChars = 300;

struct DialogFacts {
  std::string question;        // empty for a dialog that asks nothing in words
  std::string default_button;  // the name of the button Enter presses; empty when none is
};

// Whether an element is a dialog that holds the person's answer: an alert, or a dialog (a file
// chooser among them) that keeps the rest of its app waiting. A dialog that leaves its app
// working (a find-and-replace panel) acts on what the person sees, as a find bar does.
bool is_asking_dialog(const ElementNode& node);

// The facts of a read dialog: its name and description, then the text of its labels in tree
// order (none inside a list, table or control, none of a dialog inside it), white space made
// single blanks, cut at kDialogQuestionChars; and its default button.
DialogFacts dialog_facts(const ElementNode& dialog);

// Gives every button of a read that lies in an asking dialog the question of the nearest one.
void mark_dialog_buttons(ElementNode& root);

// The facts of the asking dialog around an element (the element itself, or the nearest dialog
// above it), its tree read before the deadline; none outside a dialog.
std::optional<DialogFacts> dialog_around(AtspiAccessible* element, Clock::time_point deadline);

// The asking dialog of the frame's app that shows above every other window of it, when it is
// another frame than this one: the app's toolkit sends every key the person presses in the app
// there, whichever window has the input focus (GTK's grab, Qt's and Java's modality). Null when
// none shows.
AccessiblePtr modal_over(AtspiAccessible* frame);

}  // namespace nrv::desktop
