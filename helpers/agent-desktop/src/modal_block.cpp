/*
 * Finds a modal dialog standing over a window and turns it into a refusal. modal_dialog_over goes
 * through the desktop's windows front-most first, skips the window itself and any not visible, and
 * returns the first one marked modal whose chain of transient-for hints reaches the window.
 * refuse_under_modal wraps that dialog in a WINDOW_UNDER_DIALOG error naming it.
 */
#include "modal_block.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "command_line.hpp"

namespace nrv::desktop {

namespace {

// Deeper than any app nests its dialogs; a loop of transient windows ends here.
constexpr int kMostTransientLevels = 8;
// The most states of a window looked at.
constexpr long kMostStates = 64;

struct XFreeRelease {
  void operator()(void* data) const {
    if (data != nullptr) {
      XFree(data);
    }
  }
};

// Only the first kMostStates atoms of _NET_WM_STATE are searched, and any failed or ill-formed
// read counts as not modal.
bool marked_modal(Display* display, Window window) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* raw = nullptr;
  take_x_error();
  const int status =
      XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_STATE", False), 0,
                         kMostStates, False, XA_ATOM, &type, &format, &items, &after, &raw);
  std::unique_ptr<unsigned char, XFreeRelease> data(raw);
  if (status != Success || take_x_error() != 0 || format != 32 || !data) {
    return false;
  }
  const Atom modal = XInternAtom(display, "_NET_WM_STATE_MODAL", False);
  // Xlib hands format-32 data back as longs, so `items` counts unsigned longs here.
  const auto* states = reinterpret_cast<const unsigned long*>(data.get());
  return std::find(states, states + items, modal) != states + items;
}

// Whether `window` is transient for `owner`, directly or through windows that are.
bool transient_for(Display* display, Window window, Window owner) {
  // Follows the hints upward: a dialog D transient for C, and C for the owner, gives C at level 0
  // and the owner at level 1, so true. A missing hint, a window transient for itself, or more than
  // kMostTransientLevels steps gives false.
  for (int level = 0; level < kMostTransientLevels; ++level) {
    Window above = None;
    take_x_error();
    if (!XGetTransientForHint(display, window, &above) || take_x_error() != 0 || above == None ||
        above == window) {
      return false;
    }
    if (above == owner) {
      return true;
    }
    window = above;
  }
  return false;
}

}  // namespace

std::optional<WindowInfo> modal_dialog_over(XDesktop& desktop, std::uint64_t window) {
  Display* display = desktop.native();
  const Window owner = static_cast<Window>(window);
  // Front-most first: the dialog on top is the one that takes the input.
  for (WindowInfo& shown : desktop.list_windows()) {
    // The owner itself is skipped, so a modal owner is not reported as its own dialog.
    if (shown.id == window || !shown.visible) {
      continue;
    }
    const Window candidate = static_cast<Window>(shown.id);
    if (marked_modal(display, candidate) && transient_for(display, candidate, owner)) {
      return std::move(shown);
    }
  }
  return std::nullopt;
}

std::expected<void, HelperError> refuse_under_modal(XDesktop& desktop, std::uint64_t window,
                                                    std::string_view not_done) {
  const auto dialog = modal_dialog_over(desktop, window);
  // No dialog over the window: an empty success, and the step may go on.
  if (!dialog) {
    return {};
  }
  return std::unexpected(helper_error(
      "WINDOW_UNDER_DIALOG",
      fmt::format("Its window has the dialog \"{}\" open over it, which takes every click and key "
                  "of the window until it is answered, so nothing was {}.",
                  dialog->title, not_done),
      fmt::format("Answer or close the dialog first: read it with get_window_state (window {}).",
                  window_id_text(dialog->id))));
}

}  // namespace nrv::desktop
