#pragma once

// Acting by ref: a ref found in the session's store leads back to its element only when the
// window is still there, shown by the same process, and the element at the stored place has the
// same role and name. Anything else is a stale ref, and nothing is acted on.

#include <expected>
#include <string>
#include <string_view>

#include "accessible_tree.hpp"
#include "envelope.hpp"
#include "x_desktop.hpp"

namespace nrv::desktop {

struct ElementTarget {
  WindowInfo window;
  AccessiblePtr element;
  ElementNode node;  // as read now: role, name, states, actions, bounds
};

HelperError stale_ref_error();

// Resolves `ref` of the session through the ref store and checks that it is the same element.
std::expected<ElementTarget, HelperError> resolve_ref(XDesktop& desktop, std::string_view session,
                                                      std::string_view ref,
                                                      Clock::time_point deadline);

// Refuses acting on an element that does not show as a read judges it, where it is marked hidden:
// hidden from the person (neither showing nor visible, where the toolkit marks that), or visible
// yet not showing and not merely scrolled away (a page behind another tab, a closed menu's item),
// where the toolkit's marks are true to what shows (GTK 3, Qt). An app that marks not even its
// window as showing is never judged so. `not_done` completes
// "so it was not …": "clicked", "typed into".
std::expected<void, HelperError> refuse_hidden(const ElementTarget& target,
                                               std::string_view not_done,
                                               Clock::time_point deadline);

// Refuses acting on an element its app does not mark as available (greyed out): neither enabled
// nor sensitive. `not_done` as for refuse_hidden.
std::expected<void, HelperError> refuse_disabled(const ElementTarget& target,
                                                 std::string_view not_done);

}  // namespace nrv::desktop
