#pragma once

// Bringing the keyboard focus to an element, and telling where it is: what the element's app
// says now (never a cached state) together with what the X server says of its window.

#include <chrono>
#include <expected>

#include "element_target.hpp"
#include "envelope.hpp"
#include "x_desktop.hpp"

using AtspiAccessible = struct _AtspiAccessible;

namespace nrv::desktop {

// How long an element gets to take the focus it was given.
inline constexpr std::chrono::milliseconds kFocusWait{1'000};

// Whether the element reports the state (an AtspiStateType) now.
bool element_has_state(AtspiAccessible* element, int state);
// Waits, for at most `wait`, until the element reports the state.
bool wait_for_state(AtspiAccessible* element, int state,
                    std::chrono::milliseconds wait = kFocusWait);

// Whether keys sent now reach the element: the X input focus is in its window and the element
// says it has the focus, or holds the caret inside an editable element that has it.
bool element_has_keys(XDesktop& desktop, const ElementTarget& target);

// How the focus came to the element: it had it in its window already, its toolkit moved it, or
// a real click did.
enum class FocusMethod { Kept, Toolkit, Input };

// Gives the element the keyboard focus with its window in front: through its toolkit, and when
// the toolkit refuses or the focus does not arrive, as a person would, with a real click at the
// element's point. Checked by what the X server and the element say afterwards.
std::expected<FocusMethod, HelperError> bring_focus(XDesktop& desktop, ElementTarget& target,
                                                    std::string_view ref);

// The outermost editable element that holds `element` (itself when its parent takes no text): the
// document whose paragraphs are elements of their own, or the editable region of a page.
AccessiblePtr editable_root(AtspiAccessible* element);

// The editable element inside `root` (or `root` itself) that has the focus now; nothing when the
// focus is elsewhere.
AccessiblePtr focused_inside(AtspiAccessible* root);

// The deepest element inside `element` (or `element` itself) that holds the caret: a web editor's
// region holds its paragraphs as embedded objects of its text, and its caret offset names the one
// the caret is in.
AccessiblePtr caret_holder(AtspiAccessible* element);

// Puts the element's caret after its last character, so that typing keeps what it holds (a
// GTK entry selects all its text when it gains the focus). Elements without a caret are left. An
// element that holds others returns once its caret is told to be in the last of them (at most
// kFocusWait).
void caret_to_end(AtspiAccessible* element);

}  // namespace nrv::desktop
