/*
 * Checks and brings about which X window is active, so that input reaches a given window.
 * window_is_active reads _NET_ACTIVE_WINDOW from the root when a window manager runs, then
 * requires the input focus to be the window or inside it. activate_window sends its request with a
 * server timestamp taken from a property change, then polls window_is_active every 10 ms until the
 * wait ends. window_shows_at and popup_shown_at find the top-level at a screen point and match it
 * against the window or the desktop's popups.
 */
#include "window_activation.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "command_line.hpp"

namespace nrv::desktop {

namespace {

constexpr std::chrono::milliseconds kActivationPoll{10};

// Lets unique_ptr hand Xlib-returned memory back through XFree on every return path.
struct XFreeRelease {
  void operator()(void* data) const {
    if (data != nullptr) {
      XFree(data);
    }
  }
};

Window active_window(Display* display) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* raw = nullptr;
  // Only the first item is asked for; a property of another type comes back with no items and
  // yields None.
  const int status = XGetWindowProperty(display, DefaultRootWindow(display),
                                        XInternAtom(display, "_NET_ACTIVE_WINDOW", False), 0, 1,
                                        False, XA_WINDOW, &type, &format, &items, &after, &raw);
  std::unique_ptr<unsigned char, XFreeRelease> data(raw);
  if (status != Success || format != 32 || items < 1 || !data) {
    return None;
  }
  // Xlib hands format-32 property data over as an array of long, so the item is read as unsigned
  // long.
  return static_cast<Window>(*reinterpret_cast<const unsigned long*>(data.get()));
}

// Whether `inner` is `outer` or lies inside it.
bool within(Display* display, Window inner, Window outer) {
  const Window root = DefaultRootWindow(display);
  // Walks up from inner through parents. It stops at the root and at None or PointerRoot, which
  // XGetInputFocus can report as the focus, so those never count as inside.
  while (inner != None && inner != PointerRoot && inner != root) {
    if (inner == outer) {
      return true;
    }
    Window root_out = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, inner, &root_out, &parent, &children, &count)) {
      return false;
    }
    std::unique_ptr<Window, XFreeRelease> owned(children);
    inner = parent;
  }
  return false;
}

// The server's time now: the time stamp of a property change on a window of the helper's own.
Time server_time(Display* display) {
  XSetWindowAttributes attributes{};
  attributes.event_mask = PropertyChangeMask;
  // A 1x1 input-only window placed off screen that listens for changes to its own properties.
  const Window probe = XCreateWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, 0,
                                     InputOnly, CopyFromParent, CWEventMask, &attributes);
  const Atom name = XInternAtom(display, "_NRV_TIME_PROBE", False);
  // Appending zero bytes still counts as a change and yields a PropertyNotify, whose time field is
  // the server's current time.
  XChangeProperty(display, probe, name, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XEvent event{};
  XWindowEvent(display, probe, PropertyChangeMask, &event);
  XDestroyWindow(display, probe);
  return event.xproperty.time;
}

}  // namespace

bool window_is_active(XDesktop& desktop, std::uint64_t window) {
  Display* display = desktop.native();
  // Without a window manager there is no _NET_ACTIVE_WINDOW to consult, so the focus alone
  // decides.
  if (desktop.has_window_manager() && active_window(display) != window) {
    return false;
  }
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  // The focus may sit on a child of the top-level window, so containment is checked rather than
  // equality.
  return within(display, focus, static_cast<Window>(window));
}

std::chrono::milliseconds activation_wait() {
  if (const char* given = std::getenv("NRV_AGENT_DESKTOP_ACTIVATION_WAIT_MS")) {
    // The bounds given are 1 and 1000 ms; when parse_bounded yields nothing, the default of 1000
    // ms applies.
    if (auto ms = parse_bounded("NRV_AGENT_DESKTOP_ACTIVATION_WAIT_MS", given, 1,
                                kActivationWait.count())) {
      return std::chrono::milliseconds(*ms);
    }
  }
  return kActivationWait;
}

std::expected<void, HelperError> activate_window(XDesktop& desktop, std::uint64_t window,
                                                 std::chrono::milliseconds wait) {
  if (window_is_active(desktop, window)) {
    return {};
  }
  Display* display = desktop.native();
  const Window target = static_cast<Window>(window);
  // Both branches stamp their request with this real server time.
  const Time now = server_time(display);
  if (desktop.has_window_manager()) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = target;
    event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // the request of a pager: the person asked for it
    event.xclient.data.l[1] = static_cast<long>(now);
    // The window active now goes along as the requester's currently active window.
    event.xclient.data.l[2] = static_cast<long>(active_window(display));
    XSendEvent(display, DefaultRootWindow(display), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
  } else {
    XRaiseWindow(display, target);
    XSetInputFocus(display, target, RevertToParent, now);
  }
  // Makes sure the server has handled the request before the deadline starts counting.
  XSync(display, False);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // The check comes before the deadline test, so the window gets one last look after the wait has
  // run out. A 1000 ms wait makes about 100 polls of 10 ms.
  while (true) {
    if (window_is_active(desktop, window)) {
      return {};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      break;
    }
    std::this_thread::sleep_for(kActivationPoll);
  }
  return std::unexpected(helper_error(
      "ACTIVATION_FAILED",
      fmt::format("The window {} did not come to the front, so nothing was done.", window),
      "Bring it to the front with open_app, or list the windows again with list_windows."));
}

bool window_shows_at(XDesktop& desktop, std::uint64_t window, long x, long y) {
  Display* display = desktop.native();
  const Window root = DefaultRootWindow(display);
  int child_x = 0;
  int child_y = 0;
  Window top = None;
  // Translating from the root to itself puts in top the root's child at the point, that is, the
  // top-level showing there. It is None where only the root shows.
  if (!XTranslateCoordinates(display, root, root, static_cast<int>(x), static_cast<int>(y),
                             &child_x, &child_y, &top) ||
      top == None) {
    return false;
  }
  // The top-level at the point is the window itself or the window manager's frame around it.
  return within(display, static_cast<Window>(window), top);
}

std::optional<WindowInfo> popup_shown_at(XDesktop& desktop, std::int64_t pid, long x, long y) {
  Display* display = desktop.native();
  const Window root = DefaultRootWindow(display);
  int child_x = 0;
  int child_y = 0;
  Window top = None;
  if (!XTranslateCoordinates(display, root, root, static_cast<int>(x), static_cast<int>(y),
                             &child_x, &child_y, &top) ||
      top == None) {
    return std::nullopt;
  }
  // Only a popup of the given process whose id is that top-level counts, and its WindowInfo is
  // moved into the result.
  for (auto& popup : desktop.popups()) {
    if (popup.id == top && popup.pid == pid) {
      return std::move(popup);
    }
  }
  return std::nullopt;
}

}  // namespace nrv::desktop
