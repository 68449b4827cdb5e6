// Whether the X display can be opened, asked before GTK is started: GTK only says that it could
// not start, and the program tells a missing display apart from its other start failures.

#include <X11/Xlib.h>
#include <fmt/format.h>

#include <cstdlib>

#include "nrv/framework/platform.hpp"

namespace nrv::framework {

std::expected<void, std::string> check_display() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') {
    return std::unexpected(std::string("DISPLAY is not set"));
  }
  Display* display = XOpenDisplay(name);
  if (display == nullptr) {
    return std::unexpected(fmt::format("the display {} cannot be opened", name));
  }
  // Kept open for the life of the process: a server that resets when its last client leaves (Xvfb
  // as xvfb-run starts it, with this program its only client) would otherwise be resetting while
  // GTK connects, and GTK would fail to start.
  static Display* const kept = display;
  (void)kept;
  return {};
}

}  // namespace nrv::framework
