#pragma once

// A window whose own app shows a modal dialog over it: the app takes no click and no key in the
// window until the dialog is answered, and a person reaches none of its controls. A step there
// is refused, whichever road it would take (real input, or the control's action, which a person
// cannot give and which would open a second dialog over the first).

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "envelope.hpp"
#include "x_desktop.hpp"

namespace nrv::desktop {

// The modal dialog that stands over the top-level `window`: a shown window its app marks modal
// (_NET_WM_STATE_MODAL) and transient for `window`, or for a window that is. Nothing when none is
// open; the dialog itself has none over it unless it opened one of its own.
std::optional<WindowInfo> modal_dialog_over(XDesktop& desktop, std::uint64_t window);

// An error naming the dialog when one stands over `window`. `not_done` completes "so nothing
// was …": "clicked", "pressed", "typed".
std::expected<void, HelperError> refuse_under_modal(XDesktop& desktop, std::uint64_t window,
                                                    std::string_view not_done);

}  // namespace nrv::desktop
