#include "app_answer.hpp"

#include <poll.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "command_line.hpp"

namespace nrv::desktop {

namespace {

// How often the window list is looked at for a new window while an app settles.
constexpr std::chrono::milliseconds kNewWindowPoll{50};
// How often a window is looked at while it is expected to close.
constexpr std::chrono::milliseconds kGonePoll{20};
// The most atoms of a window manager's _NET_SUPPORTED list looked at.
constexpr long kMostSupported = 4'096;

struct DisplayClose {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayClose>;

bool takes_ping(Display* display, Window window) {
  Atom* protocols = nullptr;
  int count = 0;
  if (!XGetWMProtocols(display, window, &protocols, &count) || protocols == nullptr) {
    return false;
  }
  const Atom ping = XInternAtom(display, "_NET_WM_PING", False);
  const bool found = std::find(protocols, protocols + count, ping) != protocols + count;
  XFree(protocols);
  return found;
}

// Whether the window is still there for the person: not destroyed, and mapped or only iconified.
bool still_there(Display* display, Window window) {
  take_x_error();
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display, window, &attributes) || take_x_error() != 0) {
    return false;
  }
  if (attributes.map_state != IsUnmapped) {
    return true;
  }
  const Atom wm_state = XInternAtom(display, "WM_STATE", False);
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* raw = nullptr;
  const int status = XGetWindowProperty(display, window, wm_state, 0, 1, False, wm_state, &type,
                                        &format, &items, &after, &raw);
  const bool iconic = status == Success && raw != nullptr && format == 32 && items >= 1 &&
                      *reinterpret_cast<const unsigned long*>(raw) == IconicState;
  if (raw != nullptr) {
    XFree(raw);
  }
  return iconic;
}

// A time of the X server's own clock, read from the event of a change to a property of a window
// of this connection: a ping that carries it is told apart from a window manager's own pings
// (which carry the manager's times) by its answer, which repeats it.
Time server_time(Display* display) {
  const Window root = DefaultRootWindow(display);
  XSetWindowAttributes attributes{};
  attributes.event_mask = PropertyChangeMask;
  const Window own = XCreateWindow(display, root, -1, -1, 1, 1, 0, CopyFromParent, InputOnly,
                                   CopyFromParent, CWEventMask, &attributes);
  const Atom stamp = XInternAtom(display, "_NRV_SERVER_TIME", False);
  XChangeProperty(display, own, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XEvent event{};
  XWindowEvent(display, own, PropertyChangeMask, &event);
  XDestroyWindow(display, own);
  return event.xproperty.time;
}

// One ping under way on a connection of its own, whose root-window events are its alone.
class Ping {
 public:
  Ping(Display* display, Window window) : display_(display), window_(window) {
    const Window root = DefaultRootWindow(display);
    protocols_ = XInternAtom(display, "WM_PROTOCOLS", False);
    ping_ = XInternAtom(display, "_NET_WM_PING", False);
    sent_at_ = server_time(display);
    // Answers go to the root window, with the mask of a window manager's selection (GTK) or with
    // the root's own structure mask (Qt): both are heard. The window's own events tell that it
    // closed.
    XSelectInput(display, root, SubstructureNotifyMask | StructureNotifyMask);
    XSelectInput(display, window, StructureNotifyMask);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = protocols_;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(ping_);
    event.xclient.data.l[1] = static_cast<long>(sent_at_);
    event.xclient.data.l[2] = static_cast<long>(window);
    XSendEvent(display, window, False, NoEventMask, &event);
    // Once the server has the selection, a window that closes later is told by its events; one
    // that closed before is found by the look that follows.
    XSync(display, False);
  }

  // What the events so far say, waiting for more up to `until`; nullopt when they say nothing.
  std::optional<AppAnswer> next(std::chrono::steady_clock::time_point until) {
    while (true) {
      while (XPending(display_) > 0) {
        XEvent event{};
        XNextEvent(display_, &event);
        if (event.type == ClientMessage && event.xclient.message_type == protocols_ &&
            static_cast<Atom>(event.xclient.data.l[0]) == ping_ &&
            static_cast<Time>(event.xclient.data.l[1]) == sent_at_ &&
            static_cast<Window>(event.xclient.data.l[2]) == window_) {
          return AppAnswer::Answered;
        }
        if ((event.type == DestroyNotify && event.xdestroywindow.window == window_) ||
            (event.type == UnmapNotify && event.xunmap.window == window_)) {
          if (!still_there(display_, window_)) {
            return AppAnswer::WindowGone;
          }
        }
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) {
        return std::nullopt;
      }
      pollfd descriptor{ConnectionNumber(display_), POLLIN, 0};
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
      ::poll(&descriptor, 1, static_cast<int>(left.count()));
    }
  }

 private:
  Display* display_;
  Window window_;
  Atom protocols_ = None;
  Atom ping_ = None;
  Time sent_at_ = CurrentTime;
};

// Whether the window manager says it supports the EWMH message `atom`.
bool supports(Display* display, Atom atom) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* raw = nullptr;
  const int status = XGetWindowProperty(
      display, DefaultRootWindow(display), XInternAtom(display, "_NET_SUPPORTED", False), 0,
      kMostSupported, False, XA_ATOM, &type, &format, &items, &after, &raw);
  bool found = false;
  if (status == Success && raw != nullptr && format == 32) {
    const auto* atoms = reinterpret_cast<const unsigned long*>(raw);
    found = std::find(atoms, atoms + items, atom) != atoms + items;
  }
  if (raw != nullptr) {
    XFree(raw);
  }
  return found;
}

DisplayPtr own_connection(XDesktop& desktop) {
  return DisplayPtr(XOpenDisplay(DisplayString(desktop.native())));
}

}  // namespace

bool window_manager_caught_up(XDesktop& desktop, std::chrono::milliseconds wait) {
  const DisplayPtr display = own_connection(desktop);
  if (!display || !desktop.has_window_manager()) {
    return false;
  }
  Display* d = display.get();
  const Window root = DefaultRootWindow(d);
  const Atom asked = XInternAtom(d, "_NET_REQUEST_FRAME_EXTENTS", False);
  if (!supports(d, asked)) {
    return false;
  }
  XSetWindowAttributes attributes{};
  attributes.event_mask = PropertyChangeMask;
  const Window own = XCreateWindow(d, root, -1, -1, 1, 1, 0, CopyFromParent, InputOnly,
                                   CopyFromParent, CWEventMask, &attributes);
  const Atom extents = XInternAtom(d, "_NET_FRAME_EXTENTS", False);
  XEvent request{};
  request.xclient.type = ClientMessage;
  request.xclient.window = own;
  request.xclient.message_type = asked;
  request.xclient.format = 32;
  XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &request);
  XFlush(d);
  const auto until = std::chrono::steady_clock::now() + wait;
  bool answered = false;
  while (!answered) {
    while (!answered && XPending(d) > 0) {
      XEvent event{};
      XNextEvent(d, &event);
      answered = event.type == PropertyNotify && event.xproperty.window == own &&
                 event.xproperty.atom == extents;
    }
    const auto now = std::chrono::steady_clock::now();
    if (answered || now >= until) {
      break;
    }
    pollfd descriptor{ConnectionNumber(d), POLLIN, 0};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    ::poll(&descriptor, 1, static_cast<int>(left.count()));
  }
  XDestroyWindow(d, own);
  XSync(d, False);
  return answered;
}

std::chrono::milliseconds answer_wait() {
  if (const char* given = std::getenv("NRV_AGENT_DESKTOP_ANSWER_WAIT_MS")) {
    if (auto ms =
            parse_bounded("NRV_AGENT_DESKTOP_ANSWER_WAIT_MS", given, 1, kAnswerWait.count())) {
      return std::chrono::milliseconds(*ms);
    }
  }
  return kAnswerWait;
}

bool window_goes(XDesktop& desktop, std::uint64_t window, std::chrono::milliseconds wait) {
  const DisplayPtr display = own_connection(desktop);
  if (!display) {
    return false;
  }
  const auto until = std::chrono::steady_clock::now() + wait;
  while (still_there(display.get(), static_cast<Window>(window))) {
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(kGonePoll);
  }
  return true;
}

std::chrono::milliseconds unpinged_close_watch() {
  if (const char* given = std::getenv("NRV_AGENT_DESKTOP_CLOSE_WATCH_MS")) {
    if (auto ms = parse_bounded("NRV_AGENT_DESKTOP_CLOSE_WATCH_MS", given, 1,
                                kUnpingedCloseWatch.count())) {
      return std::chrono::milliseconds(*ms);
    }
  }
  return kUnpingedCloseWatch;
}

std::vector<std::uint64_t> windows_of(XDesktop& desktop, std::int64_t pid) {
  std::vector<std::uint64_t> out;
  for (const WindowInfo& window : desktop.list_windows()) {
    if (window.pid == pid) {
      out.push_back(window.id);
    }
  }
  return out;
}

AppAnswer ping_app(XDesktop& desktop, std::uint64_t window, std::chrono::milliseconds wait) {
  return settle_app(desktop, window, -1, {}, wait);
}

AppAnswer settle_app(XDesktop& desktop, std::uint64_t window, std::int64_t pid,
                     const std::vector<std::uint64_t>& before, std::chrono::milliseconds wait) {
  const DisplayPtr display = own_connection(desktop);
  const Window target = static_cast<Window>(window);
  if (!display || !still_there(display.get(), target)) {
    return display ? AppAnswer::WindowGone : AppAnswer::Unasked;
  }
  const bool pinged = takes_ping(display.get(), target);
  // Without a ping only a new window can tell that the app acted; a plain ping asks no more.
  if (!pinged && pid < 0) {
    return AppAnswer::Unasked;
  }
  std::optional<Ping> ping;
  if (pinged) {
    ping.emplace(display.get(), target);
    if (!still_there(display.get(), target)) {
      return AppAnswer::WindowGone;
    }
  }
  const auto until = std::chrono::steady_clock::now() + wait;
  while (true) {
    const auto look = std::min(until, std::chrono::steady_clock::now() + kNewWindowPoll);
    if (ping) {
      if (const auto answer = ping->next(look)) {
        return *answer;
      }
    } else {
      if (!still_there(display.get(), target)) {
        return AppAnswer::WindowGone;
      }
      std::this_thread::sleep_until(look);
    }
    if (pid >= 0) {
      for (const std::uint64_t shown : windows_of(desktop, pid)) {
        if (std::find(before.begin(), before.end(), shown) == before.end()) {
          return AppAnswer::Answered;
        }
      }
    }
    if (std::chrono::steady_clock::now() >= until) {
      if (!still_there(display.get(), target)) {
        return AppAnswer::WindowGone;
      }
      return pinged ? AppAnswer::Silent : AppAnswer::Unasked;
    }
  }
}

}  // namespace nrv::desktop
