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

}  // namespace nrv::desktop
