#include "element_focus.hpp"

#include <atspi/atspi.h>

#include <thread>
#include <vector>

#include <fmt/format.h>

#include "acting.hpp"
#include "glib_handles.hpp"
#include "window_activation.hpp"
#include "x_input.hpp"

namespace nrv::desktop {

namespace {

constexpr std::chrono::milliseconds kFocusPoll{10};
// Deeper than any document nests its editable elements (a table's cells, a list's items); a loop
// of parents ends here.
constexpr int kMostEditableLevels = 32;
// The most elements of a document asked for the focus: more than an editor shows at once (Writer
// lists the paragraphs in view).
constexpr int kMostEditableElements = 2'000;

AccessiblePtr new_ref(AtspiAccessible* element) {
  return AccessiblePtr(static_cast<AtspiAccessible*>(g_object_ref(element)));
}

bool toolkit_focus(AtspiAccessible* element) {
  GObjectPtr<AtspiComponent> component(atspi_accessible_get_component_iface(element));
  ErrorSlot error;
  return component && atspi_component_grab_focus(component.get(), error.out()) && !error;
}

// The element's caret offset; -1 when it holds no caret (or cannot tell).
int caret_offset(AtspiAccessible* element) {
  GObjectPtr<AtspiText> text(atspi_accessible_get_text_iface(element));
  if (!text) {
    return -1;
  }
  ErrorSlot error;
  const int caret = atspi_text_get_caret_offset(text.get(), error.out());
  return error ? -1 : caret;
}

// Whether the element is inside an editable element that has the focus. A web editor keeps the
// focus on its editable region: its paragraphs never report it themselves.
bool editable_ancestor_focused(AtspiAccessible* element) {
  AccessiblePtr node = new_ref(element);
  for (int level = 0; level < kMostEditableLevels; ++level) {
    ErrorSlot error;
    AccessiblePtr parent(atspi_accessible_get_parent(node.get(), error.out()));
    if (!parent || error || !element_has_state(parent.get(), ATSPI_STATE_EDITABLE)) {
      return false;
    }
    if (element_has_state(parent.get(), ATSPI_STATE_FOCUSED)) {
      return true;
    }
    node = std::move(parent);
  }
  return false;
}

// Whether keys sent now go into the element, as far as its app tells: it has the focus, or an
// editable element around it has the focus and the caret is in it, or it is an editor whose
// paragraphs take the focus one by one (Writer's document) and one of them has it.
bool focus_reaches(AtspiAccessible* element) {
  if (element_has_state(element, ATSPI_STATE_FOCUSED) ||
      (editable_ancestor_focused(element) && caret_offset(element) >= 0)) {
    return true;
  }
  if (!element_has_state(element, ATSPI_STATE_EDITABLE)) {
    return false;
  }
  AccessiblePtr focused = focused_inside(element);
  return focused && focused.get() != element;
}

// Whether the element's caret stands after its last character; an empty paragraph of a web editor
// holds one line break, before which the caret stands.
bool caret_at_end(AtspiAccessible* element) {
  GObjectPtr<AtspiText> text(atspi_accessible_get_text_iface(element));
  if (!text) {
    return true;
  }
  ErrorSlot error;
  const int caret = atspi_text_get_caret_offset(text.get(), error.out());
  if (error || caret < 0) {
    return false;
  }
  ErrorSlot count_error;
  const int count = atspi_text_get_character_count(text.get(), count_error.out());
  if (count_error || caret >= count) {
    return !count_error;
  }
  ErrorSlot text_error;
  GCharPtr last(atspi_text_get_text(text.get(), caret, count, text_error.out()));
  return !text_error && last && std::string_view(last.get()) == "\n";
}

// Waits, for at most kFocusWait, until keys sent now reach the element.
bool wait_for_keys(XDesktop& desktop, const ElementTarget& target) {
  const auto until = Clock::now() + kFocusWait;
  while (!element_has_keys(desktop, target)) {
    if (Clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(kFocusPoll);
  }
  return true;
}

// The toolkit's way to the keys for an element that takes no focus of its own but lies in an
// editable root that does (a paragraph of a web editor): the root takes the focus, and the caret
// goes to the end of the element.
bool caret_focus(AtspiAccessible* element) {
  if (element_has_state(element, ATSPI_STATE_FOCUSABLE)) {
    return false;
  }
  AccessiblePtr root = editable_root(element);
  if (root.get() == element) {
    return false;
  }
  if (!element_has_state(root.get(), ATSPI_STATE_FOCUSED) &&
      !(toolkit_focus(root.get()) && wait_for_state(root.get(), ATSPI_STATE_FOCUSED))) {
    return false;
  }
  caret_to_end(element);
  return true;
}

}  // namespace

bool element_has_state(AtspiAccessible* element, int state) {
  atspi_accessible_clear_cache(element);
  GObjectPtr<AtspiStateSet> states(atspi_accessible_get_state_set(element));
  return states && atspi_state_set_contains(states.get(), static_cast<AtspiStateType>(state));
}

bool wait_for_state(AtspiAccessible* element, int state, std::chrono::milliseconds wait) {
  const auto until = Clock::now() + wait;
  while (!element_has_state(element, state)) {
    if (Clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(kFocusPoll);
  }
  return true;
}

bool element_has_keys(XDesktop& desktop, const ElementTarget& target) {
  return window_is_active(desktop, target.window.id) && focus_reaches(target.element.get());
}

std::expected<FocusMethod, HelperError> bring_focus(XDesktop& desktop, ElementTarget& target,
                                                    std::string_view /*ref*/) {
  const bool was_active = window_is_active(desktop, target.window.id);
  if (auto active = activate_window(desktop, target.window.id); !active) {
    return std::unexpected(active.error());
  }
  if (!was_active) {
    // The app hands the focus back to its own focused element once it sees its window active;
    // until then the element would look unfocused and be given the focus anew.
    if (auto frame = frame_of(target.window); frame) {
      wait_for_state(frame->get(), ATSPI_STATE_ACTIVE);
    }
  }
  AtspiAccessible* element = target.element.get();
  if (element_has_keys(desktop, target)) {
    return FocusMethod::Kept;
  }
  if (caret_focus(element)
          ? wait_for_keys(desktop, target)
          : toolkit_focus(element) && wait_for_state(element, ATSPI_STATE_FOCUSED) &&
                element_has_keys(desktop, target)) {
    return FocusMethod::Toolkit;
  }
  // The toolkit refused (GTK 4 answers false) or said yes and left the focus where it was: a
  // person's click at the element takes it there.
  if (auto input = xtest_available(desktop); !input) {
    return std::unexpected(input.error());
  }
  auto centre = visible_centre(desktop, target);
  if (!centre) {
    return std::unexpected(centre.error());
  }
  if (auto active = activate_window(desktop, target.window.id); !active) {
    return std::unexpected(active.error());
  }
  move_pointer(desktop, centre->x, centre->y);
  click_button(desktop, MouseButton::Left, 1);
  if (wait_for_keys(desktop, target)) {
    return FocusMethod::Input;
  }
  return std::unexpected(
      helper_error("FOCUS_CHANGED", "That element did not take the focus, even when clicked.",
                   "Read the window again with get_window_state and check that the element takes "
                   "text."));
}

AccessiblePtr editable_root(AtspiAccessible* element) {
  AccessiblePtr root = new_ref(element);
  for (int level = 0; level < kMostEditableLevels; ++level) {
    ErrorSlot error;
    AccessiblePtr parent(atspi_accessible_get_parent(root.get(), error.out()));
    if (!parent || error || !element_has_state(parent.get(), ATSPI_STATE_EDITABLE)) {
      break;
    }
    root = std::move(parent);
  }
  return root;
}

AccessiblePtr caret_holder(AtspiAccessible* element) {
  AccessiblePtr holder = new_ref(element);
  for (int level = 0; level < kMostEditableLevels; ++level) {
    const int caret = caret_offset(holder.get());
    GObjectPtr<AtspiHypertext> hypertext(atspi_accessible_get_hypertext_iface(holder.get()));
    if (caret < 0 || !hypertext) {
      break;
    }
    ErrorSlot error;
    const int link = atspi_hypertext_get_link_index(hypertext.get(), caret, error.out());
    if (error || link < 0) {
      break;  // the caret is at a character of the element's own
    }
    GObjectPtr<AtspiHyperlink> hyperlink(
        atspi_hypertext_get_link(hypertext.get(), link, error.out()));
    if (!hyperlink || error) {
      break;
    }
    AccessiblePtr inner(atspi_hyperlink_get_object(hyperlink.get(), 0, error.out()));
    if (!inner || error || caret_offset(inner.get()) < 0) {
      break;
    }
    holder = std::move(inner);
  }
  return holder;
}

AccessiblePtr focused_inside(AtspiAccessible* root) {
  std::vector<AccessiblePtr> level;
  level.push_back(new_ref(root));
  int asked = 0;
  for (int depth = 0; depth < kMostEditableLevels && !level.empty(); ++depth) {
    std::vector<AccessiblePtr> next;
    for (auto& node : level) {
      if (++asked > kMostEditableElements) {
        return nullptr;
      }
      atspi_accessible_clear_cache(node.get());
      GObjectPtr<AtspiStateSet> states(atspi_accessible_get_state_set(node.get()));
      if (!states || !atspi_state_set_contains(states.get(), ATSPI_STATE_EDITABLE)) {
        continue;  // nothing inside takes text either
      }
      if (atspi_state_set_contains(states.get(), ATSPI_STATE_FOCUSED)) {
        return std::move(node);
      }
      ErrorSlot error;
      const gint count = atspi_accessible_get_child_count(node.get(), error.out());
      for (gint i = 0; !error && i < count; ++i) {
        ErrorSlot child_error;
        AccessiblePtr child(atspi_accessible_get_child_at_index(node.get(), i, child_error.out()));
        if (child && !child_error) {
          next.push_back(std::move(child));
        }
      }
    }
    level = std::move(next);
  }
  return nullptr;
}

void caret_to_end(AtspiAccessible* element) {
  GObjectPtr<AtspiText> text(atspi_accessible_get_text_iface(element));
  if (!text) {
    return;
  }
  ErrorSlot error;
  const gint count = atspi_text_get_character_count(text.get(), error.out());
  if (error || count < 0) {
    return;
  }
  ErrorSlot moved;
  if (!atspi_text_set_caret_offset(text.get(), count, moved.out()) || moved) {
    return;
  }
  // The app may tell of the move only later (Firefox, for a field and for a web editor's region,
  // whose caret goes into the last of the elements it holds): until then its caret reads where it
  // was, and the typing would wait for the keys in the wrong place and judge what landed from
  // there.
  const auto until = Clock::now() + kFocusWait;
  while (!caret_at_end(caret_holder(element).get()) && Clock::now() < until) {
    std::this_thread::sleep_for(kFocusPoll);
  }
}

}  // namespace nrv::desktop
