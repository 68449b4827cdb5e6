#pragma once

// The X display as the helper reads it: top-level windows (EWMH lists when a window manager keeps
// them, else the root's mapped children that carry a title), displays (RandR) and pixels.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "envelope.hpp"

using Display = struct _XDisplay;

namespace nrv::desktop {

struct Rect {
  long x = 0;
  long y = 0;
  long width = 0;
  long height = 0;
};

// A window's title is reported up to this many characters: the title of a hostile window can be
// megabytes long.
inline constexpr std::size_t kMaxTitleChars = 1000;

struct WindowInfo {
  std::uint64_t id = 0;
  std::optional<std::int64_t> pid;
  std::string title;
  bool visible = false;
  bool focused = false;
  // A splash screen (_NET_WM_WINDOW_TYPE_SPLASH): it goes once its app is up.
  bool splash = false;
  // As the person sees it: the window with its frame.
  Rect bounds;
  // The application's own area, without the frame.
  Rect client;
  std::string wm_instance;
  std::string wm_class;
  // The desktop entry names the app gives its window itself (_GTK_APPLICATION_ID,
  // _KDE_NET_WM_DESKTOP_FILE), in that order, without ".desktop".
  std::vector<std::string> app_ids;
  // An open popup of an app (a menu, a combo box's list, a context menu): a window the window
  // manager never sees, on top of its app's windows. Its kind ("menu", "list" or "popup") and
  // the app window it belongs to (0: not said).
  std::string popup;
  std::uint64_t owner = 0;
};

struct DisplayInfo {
  bool primary = false;
  Rect bounds;
  std::string name;
};

// Takes one row of a picture, width × 3 bytes (red, green, blue), top to bottom; false stops
// the reading.
using RowSink = std::function<bool(const unsigned char* rgb)>;

// Installs the error handlers: a failing request is recorded for the code that made it, and a
// lost connection answers with an error envelope on `envelope_fd` instead of Xlib's exit.
void install_x_error_handlers(int envelope_fd);
// The error code of the last request that failed since the last call (0: none), cleared.
int take_x_error();

class XDesktop {
 public:
  static std::expected<XDesktop, HelperError> open();
  XDesktop(XDesktop&&) noexcept;
  XDesktop& operator=(XDesktop&&) noexcept;
  ~XDesktop();

  bool has_window_manager();
  // Front-most first; the open popups are not among them.
  std::vector<WindowInfo> list_windows();
  // The open popups of apps, front-most first.
  std::vector<WindowInfo> popups();
  std::expected<WindowInfo, HelperError> window(std::uint64_t id);
  // The primary display first; exactly one is primary.
  std::vector<DisplayInfo> displays();
  // The area as the person sees it, row by row into `sink`; parts off the screen are black.
  std::expected<void, HelperError> capture(const Rect& area, const RowSink& sink);
  // The connection itself, for the commands that act (activation, XTest input).
  Display* native() const;

 private:
  explicit XDesktop(Display* display);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nrv::desktop
