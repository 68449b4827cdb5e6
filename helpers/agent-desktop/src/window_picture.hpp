#pragma once

// A window's own pixels, whatever covers it: the X Composite extension keeps them in a pixmap
// while the window is redirected, with no compositing manager needed. The window is redirected
// for the read only.

#include <expected>

#include "envelope.hpp"
#include "x_desktop.hpp"

namespace nrv::desktop {

// The pixels of `window` within `area` (screen coordinates, the window's bounds as listed), row
// by row into `sink`; parts of the area outside the window are black. An error says why a
// window has no picture (minimized or hidden, or a server without Composite).
std::expected<void, HelperError> capture_window(XDesktop& desktop, const WindowInfo& window,
                                                const Rect& area, const RowSink& sink);

}  // namespace nrv::desktop
