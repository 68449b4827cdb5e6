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
  return window_is_active(desktop, target.window.id) &&
         element_has_state(target.element.get(), ATSPI_STATE_FOCUSED);
}

std::expected<FocusMethod, HelperError> bring_focus(XDesktop& desktop, ElementTarget& target,
                                                    std::string_view ref) {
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
  if (toolkit_focus(element) && wait_for_state(element, ATSPI_STATE_FOCUSED) &&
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
  if (wait_for_state(element, ATSPI_STATE_FOCUSED) && element_has_keys(desktop, target)) {
    return FocusMethod::Input;
  }
  return std::unexpected(
      helper_error("FOCUS_CHANGED",
                   fmt::format("The element {} did not take the focus, even when clicked.", ref),
                   "Read the window again and check that the element takes text."));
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
  atspi_text_set_caret_offset(text.get(), count, moved.out());
}

}  // namespace nrv::desktop
