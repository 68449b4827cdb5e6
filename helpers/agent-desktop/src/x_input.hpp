#pragma once

// Real input through XTest: the X server takes it as the person's own pointer and keyboard.

#include <chrono>
#include <expected>
#include <vector>

#include "envelope.hpp"
#include "x_desktop.hpp"

namespace nrv::desktop {

enum class MouseButton { Left = 1, Middle = 2, Right = 3 };

struct PointerPosition {
  long x = 0;
  long y = 0;
};

std::expected<void, HelperError> xtest_available(XDesktop& desktop);

PointerPosition pointer_position(XDesktop& desktop);
void move_pointer(XDesktop& desktop, long x, long y);
// `count` clicks in a row (two make a double click).
void click_button(XDesktop& desktop, MouseButton button, int count);
// Waits until the X server holds no pointer button down, or `until` passes; false when one is still
// down then. A window manager that grabs clicks to focus windows holds a click frozen until it lets
// it through, and the buttons read down until then; once they read up, the release has been
// delivered, so whatever reaches the clicked app afterwards comes after the click in its queue.
bool await_buttons_up(XDesktop& desktop, std::chrono::steady_clock::time_point until);
// Wheel steps: X buttons 4 (up), 5 (down), 6 (left), 7 (right), `steps` times.
void wheel(XDesktop& desktop, unsigned button, int steps);

// Presses the keys in order, then lets them go in the reverse order (modifiers first, the key
// last). The keysyms come from the helper's own key table.
std::expected<void, HelperError> press_keysyms(XDesktop& desktop,
                                               const std::vector<unsigned long>& keysyms);

}  // namespace nrv::desktop
