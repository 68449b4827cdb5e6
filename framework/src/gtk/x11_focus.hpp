#pragma once

// Kept apart from the backend: Xlib's headers define macros (None, Status, True…) that would
// clash with the rest of the backend's code.

#include <gtk/gtk.h>

namespace nrv::framework {

// Whether the X server's input focus is on this toplevel window (or one of its inner windows).
// A keyboard grab, such as the one a global shortcut takes while its keys are down, makes the
// window see a focus-out though the focus stays where it was. False off X11 or while unrealized.
bool x11_focus_within(GtkWidget* toplevel);

}  // namespace nrv::framework
