#include "window_picture.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>

#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "command_line.hpp"
#include "screen_rows.hpp"

namespace nrv::desktop {

namespace {

using Clock = std::chrono::steady_clock;

// A redirected window whose parts were covered draws them anew: the read waits until it has
// drawn nothing for the quiet time, and at most the settle limit.
constexpr std::chrono::milliseconds kDrawQuiet{100};
constexpr std::chrono::milliseconds kDrawLimit{1'000};

// The most pixels a window's picture holds. The X server keeps a copy of the window's pixels for
// the read, and the whole picture is read and written out before the engine fits it to its
// largest side: past this (eight times a 4K screen, twice an 8K one) that no longer fits a
// command's budget. A window this large reaches far past any screen.
constexpr long long kLargestPicture = 64LL << 20;

struct ImageRelease {
  void operator()(XImage* image) const { XDestroyImage(image); }
};

HelperError no_picture(std::string message) {
  return helper_error("SCREENSHOT_FAILED", std::move(message),
                      "Show the window (restore it if it is minimized), then read it again.");
}

// The top-level window that holds `window`: the window manager's frame, or the window itself.
Window top_level(Display* display, Window window) {
  const Window root = DefaultRootWindow(display);
  Window at = window;
  while (true) {
    Window root_out = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, at, &root_out, &parent, &children, &count)) {
      return window;
    }
    if (children != nullptr) {
      XFree(children);
    }
    if (parent == root || parent == 0) {
      return at;
    }
    at = parent;
  }
}

// Waits until the window has drawn nothing for the quiet time (or the limit passed).
void wait_for_drawing(Display* display, int damage_event, Damage damage) {
  const auto limit = Clock::now() + kDrawLimit;
  auto quiet_until = Clock::now() + kDrawQuiet;
  while (true) {
    while (XPending(display) > 0) {
      XEvent event{};
      XNextEvent(display, &event);
      if (event.type == damage_event + XDamageNotify) {
        XDamageSubtract(display, damage, None, None);
        quiet_until = Clock::now() + kDrawQuiet;
      }
    }
    const auto now = Clock::now();
    const auto until = std::min(quiet_until, limit);
    if (now >= until) {
      return;
    }
    pollfd ready{ConnectionNumber(display), POLLIN, 0};
    ::poll(&ready, 1,
           static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count()));
  }
}

}  // namespace

std::expected<void, HelperError> capture_window(XDesktop& desktop, const WindowInfo& window,
                                                const Rect& area, const RowSink& sink) {
  if (area.width <= 0 || area.height <= 0 || area.width > 32768 || area.height > 32768) {
    return std::unexpected(
        helper_error("SCREENSHOT_FAILED",
                     fmt::format("The area {}x{} cannot be pictured.", area.width, area.height)));
  }
  if (static_cast<long long>(area.width) * area.height > kLargestPicture) {
    return std::unexpected(helper_error(
        "SCREENSHOT_FAILED",
        fmt::format("The window {} is {}x{} pixels, larger than a window picture can be ({} "
                    "pixels at most).",
                    window_id_text(window.id), area.width, area.height, kLargestPicture),
        "Picture the screen instead, or make the window smaller and picture it again."));
  }
  Display* display = desktop.native();
  const Window top = top_level(display, static_cast<Window>(window.id));
  XWindowAttributes attributes{};
  XWindowAttributes own{};
  take_x_error();
  if (!XGetWindowAttributes(display, top, &attributes) ||
      !XGetWindowAttributes(display, static_cast<Window>(window.id), &own) || take_x_error() != 0) {
    return std::unexpected(no_picture(fmt::format(
        "The window {} closed before its picture was taken.", window_id_text(window.id))));
  }
  // A minimized window is unmapped, its frame with it or (for a moment) after it.
  if (attributes.map_state != IsViewable || own.map_state != IsViewable || !window.visible) {
    return std::unexpected(no_picture(fmt::format(
        "The window {} is minimized or hidden, so it has no picture.", window_id_text(window.id))));
  }
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 2;
  if (!XCompositeQueryExtension(display, &event_base, &error_base) ||
      !XCompositeQueryVersion(display, &major, &minor) || (major == 0 && minor < 2)) {
    return std::unexpected(helper_error(
        "SCREENSHOT_FAILED",
        "This X server has no Composite extension, so a window's own pixels can't be read.",
        "Take a picture of the screen instead."));
  }
  int damage_event = 0;
  int damage_error = 0;
  const bool damage_known = XDamageQueryExtension(display, &damage_event, &damage_error);
  const Damage damage = damage_known ? XDamageCreate(display, top, XDamageReportNonEmpty) : 0;
  // A compositing manager that already redirects the window refuses a second redirect: its
  // pixmap is there to read all the same.
  XCompositeRedirectWindow(display, top, CompositeRedirectAutomatic);
  XSync(display, False);
  const bool redirected = take_x_error() == 0;
  if (damage_known) {
    wait_for_drawing(display, damage_event, damage);
  }
  const Pixmap pixmap = XCompositeNameWindowPixmap(display, top);
  XSync(display, False);
  const bool named = take_x_error() == 0;
  // The pixmap holds the window with its border, from the border's outer corner.
  const long width = attributes.width + 2L * attributes.border_width;
  const long height = attributes.height + 2L * attributes.border_width;
  const Rect within{area.x - attributes.x, area.y - attributes.y, area.width, area.height};
  std::unique_ptr<XImage, ImageRelease> strip;
  const StripFetch fetch = [&](long x, long y, long strip_width, long rows) -> XImage* {
    take_x_error();
    strip.reset(XGetImage(display, pixmap, static_cast<int>(x), static_cast<int>(y),
                          static_cast<unsigned>(strip_width), static_cast<unsigned>(rows),
                          AllPlanes, ZPixmap));
    if (!strip || take_x_error() != 0) {
      return nullptr;
    }
    // Images of a pixmap carry no colour masks: the window's visual has them.
    strip->red_mask = attributes.visual->red_mask;
    strip->green_mask = attributes.visual->green_mask;
    strip->blue_mask = attributes.visual->blue_mask;
    return strip.get();
  };
  auto read = named ? read_screen_rows(within, width, height, strip_rows(area.width), fetch, sink)
                    : std::unexpected(no_picture(fmt::format("The window {} has no pixels to read.",
                                                             window_id_text(window.id))));
  if (named) {
    XFreePixmap(display, pixmap);
  }
  if (redirected) {
    XCompositeUnredirectWindow(display, top, CompositeRedirectAutomatic);
  }
  if (damage_known) {
    XDamageDestroy(display, damage);
  }
  XSync(display, False);
  take_x_error();
  return read;
}

}  // namespace nrv::desktop
