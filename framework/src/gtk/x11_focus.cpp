/*
 * Asks the X server which window holds the input focus and reports whether it is this GTK
 * toplevel's own X window or a window up to four levels inside it, climbing one parent per
 * XQueryTree call.
 */
#include "gtk/x11_focus.hpp"

#include <gdk/gdkx.h>

namespace nrv::framework {

bool x11_focus_within(GtkWidget* toplevel) {
  GdkWindow* gdk = gtk_widget_get_window(toplevel);
  if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk)) {
    return false;
  }
  Display* display = GDK_WINDOW_XDISPLAY(gdk);
  const ::Window own = GDK_WINDOW_XID(gdk);
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  // GDK may hand the focus to a small input window inside the toplevel: walk up a few levels.
  for (int depth = 0; depth < 4 && focus != None && focus != PointerRoot; ++depth) {
    if (focus == own) {
      return true;
    }
    ::Window root = 0;
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    // The focus window may be destroyed between the two requests; the trap keeps that X error away
    // from GDK's handler, and a failed query returns zero, so the walk ends with false.
    gdk_x11_display_error_trap_push(gdk_window_get_display(gdk));
    const Status ok = XQueryTree(display, focus, &root, &parent, &children, &count);
    gdk_x11_display_error_trap_pop_ignored(gdk_window_get_display(gdk));
    if (children != nullptr) {
      XFree(children);
    }
    // A parent equal to the root means the focus sits on some other top-level window.
    if (ok == 0 || parent == root) {
      return false;
    }
    focus = parent;
  }
  return false;
}

}  // namespace nrv::framework
