#include "x_input.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <thread>

#include <fmt/format.h>

namespace nrv::desktop {

namespace {

// How often the pointer's buttons are looked at while a click is held by a grab.
constexpr std::chrono::milliseconds kButtonsUpPoll{5};

}  // namespace

std::expected<void, HelperError> xtest_available(XDesktop& desktop) {
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (!XTestQueryExtension(desktop.native(), &event_base, &error_base, &major, &minor)) {
    return std::unexpected(helper_error("INPUT_UNAVAILABLE",
                                        "The X display has no XTest extension for real input.",
                                        "Computer control needs an X server with XTest."));
  }
  return {};
}

namespace {

// Where the pointer stands on the screen, and which buttons and keys the server holds down.
struct PointerState {
  PointerPosition at;
  unsigned int mask = 0;
};

PointerState query_pointer(Display* display) {
  Window root_out = 0;
  Window child = 0;
  int root_x = 0;
  int root_y = 0;
  int x = 0;
  int y = 0;
  unsigned int mask = 0;
  XQueryPointer(display, DefaultRootWindow(display), &root_out, &child, &root_x, &root_y, &x, &y,
                &mask);
  return PointerState{PointerPosition{root_x, root_y}, mask};
}

}  // namespace

PointerPosition pointer_position(XDesktop& desktop) { return query_pointer(desktop.native()).at; }

void move_pointer(XDesktop& desktop, long x, long y) {
  Display* display = desktop.native();
  XTestFakeMotionEvent(display, -1, static_cast<int>(x), static_cast<int>(y), CurrentTime);
  XSync(display, False);
}

void click_button(XDesktop& desktop, MouseButton button, int count) {
  Display* display = desktop.native();
  for (int i = 0; i < count; ++i) {
    XTestFakeButtonEvent(display, static_cast<unsigned>(button), True, CurrentTime);
    XTestFakeButtonEvent(display, static_cast<unsigned>(button), False, CurrentTime);
  }
  XSync(display, False);
}

bool await_buttons_up(XDesktop& desktop, std::chrono::steady_clock::time_point until) {
  Display* display = desktop.native();
  constexpr unsigned int kButtons =
      Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask;
  while (true) {
    if ((query_pointer(display).mask & kButtons) == 0) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(kButtonsUpPoll);
  }
}

void wheel(XDesktop& desktop, unsigned button, int steps) {
  Display* display = desktop.native();
  for (int i = 0; i < steps; ++i) {
    XTestFakeButtonEvent(display, button, True, CurrentTime);
    XTestFakeButtonEvent(display, button, False, CurrentTime);
  }
  XSync(display, False);
}

std::expected<void, HelperError> press_keysyms(XDesktop& desktop,
                                               const std::vector<unsigned long>& keysyms) {
  Display* display = desktop.native();
  std::vector<KeyCode> codes;
  for (const auto keysym : keysyms) {
    const KeyCode code = XKeysymToKeycode(display, static_cast<KeySym>(keysym));
    if (code == 0) {
      return std::unexpected(
          helper_error("KEY_UNAVAILABLE",
                       fmt::format("The keyboard map has no key for {}, so nothing was pressed.",
                                   XKeysymToString(static_cast<KeySym>(keysym)) != nullptr
                                       ? XKeysymToString(static_cast<KeySym>(keysym))
                                       : "that key"),
                       "Press another key."));
    }
    codes.push_back(code);
  }
  for (const KeyCode code : codes) {
    XTestFakeKeyEvent(display, code, True, CurrentTime);
  }
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
    XTestFakeKeyEvent(display, *it, False, CurrentTime);
  }
  XSync(display, False);
  return {};
}

}  // namespace nrv::desktop
