#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nrv/base/json.hpp"
#include "nrv/framework/geometry.hpp"

namespace nrv::framework {

class App;
class WebviewWindow;
namespace detail {
class Runtime;
struct WindowRecord;
}  // namespace detail

enum class Theme { Light, Dark };

// Everything a platform needs to build a window and its one web view. Sizes and positions are
// logical pixels.
struct WindowSpec {
  std::string label;
  std::string url;
  std::string title;
  std::optional<LogicalSize> inner_size;
  std::optional<LogicalSize> min_inner_size;
  std::optional<LogicalSize> max_inner_size;
  std::optional<LogicalPosition> position;  // absent: the system's choice
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool transparent = false;              // the window and its web view
  std::optional<Rgba> background_color;  // the window and its web view
  std::optional<Theme> theme;            // absent: the system's
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool skip_pager = false;  // left out of workspace pagers and window switchers
  bool focused = true;      // takes the focus when shown
  bool focusable = true;    // may take the keyboard focus at all
  bool visible = true;
  bool accept_first_mouse = false;
  // The window stays above its owner, hides while the owner is minimized and goes with it.
  std::optional<std::string> owner;
  // Carries the application menu as its menu bar, on platforms whose menus live in the windows.
  bool app_menu = false;
  // A page's window.open() completes in this window (set from NewWindowFeatures).
  std::shared_ptr<const void> opener;
  // Run at the start of every document of the main frame, before the page's own scripts, in
  // this order. The framework puts its own scripts first.
  std::vector<std::string> initialization_scripts;
  std::optional<RgbaImage> icon;
};

// Started: the main frame starts loading an address that goes ahead, when the load starts and
// again at each server redirect, before anything of the address is shown (a handler that sends
// the view elsewhere then keeps the page from running). Finished: the load is done.
enum class PageLoadEvent { Started, Finished };
// Who started a top-level load: the person, with a click or key press in the page (a redirect of
// that load included), or anything else: a script or timer of the page, the application.
enum class LoadCause { Automatic, Person };

struct NewWindowFeatures {
  std::optional<LogicalSize> size;
  std::optional<LogicalPosition> position;
  // The opener web view's link: a window built with it becomes the page's new window and
  // shares the opener's web-view environment. Only the backend knows what it holds.
  std::shared_ptr<const void> opener;
};

struct NewWindowRequest {
  std::string url;
  NewWindowFeatures features;
};

struct DownloadEvent {
  enum class Kind { Requested, Finished };
  Kind kind = Kind::Requested;
  std::string url;
  // Requested: where the web view proposes to save; a handler may change it.
  std::filesystem::path destination;
  // Finished: where the file was saved, when the web view says so, and whether it worked.
  std::optional<std::filesystem::path> path;
  bool success = false;
};

enum class PermissionKind { Microphone, Camera, Geolocation, Notifications, ClipboardRead, Other };

struct WindowEvent {
  enum class Kind {
    Resized,
    Moved,
    CloseRequested,
    Destroyed,
    Focused,
    ScaleFactorChanged,
    ThemeChanged,
    DragDrop,
    // The display's composition was switched on or off, or its monitors changed.
    DisplayChanged,
  };
  Kind kind = Kind::Moved;
  PhysicalPosition position;   // Moved
  PhysicalSize size;           // Resized, ScaleFactorChanged (the new inner size)
  bool focused = false;        // Focused: gained (true) or lost (false)
  double scale_factor = 1.0;   // ScaleFactorChanged
  Theme theme = Theme::Light;  // ThemeChanged
};

struct Cookie {
  std::string name;
  std::string value;
  std::string domain;
  std::string path;
  bool secure = false;
  bool http_only = false;
};

// The handlers of a window. Each runs on the main thread, inside the web view's own event.
using NavigationHandler = std::function<bool(const std::string& url)>;  // false cancels
using PageLoadHandler = std::function<void(const WebviewWindow& window, const std::string& url,
                                           PageLoadEvent, LoadCause)>;
// Answer a window to hand to the page (built with the request's features), or nothing to deny.
using NewWindowHandler =
    std::function<std::optional<WebviewWindow>(const NewWindowRequest& request)>;
using DownloadHandler = std::function<bool(const WebviewWindow& window, DownloadEvent& event)>;
using PermissionRequestHandler =
    std::function<bool(const WebviewWindow& window, PermissionKind kind)>;
using WindowEventHandler = std::function<void(const WebviewWindow& window, const WindowEvent&)>;

// The settings and handlers of a window about to be built (App::build_window).
class WindowBuilder {
 public:
  WindowBuilder(std::string label, std::string url);

  WindowBuilder& title(std::string text);
  WindowBuilder& inner_size(double width, double height);
  WindowBuilder& min_inner_size(double width, double height);
  WindowBuilder& max_inner_size(double width, double height);
  WindowBuilder& position(double x, double y);
  WindowBuilder& resizable(bool on);
  WindowBuilder& minimizable(bool on);
  WindowBuilder& maximizable(bool on);
  WindowBuilder& closable(bool on);
  WindowBuilder& decorations(bool on);
  WindowBuilder& shadow(bool on);
  WindowBuilder& transparent(bool on);
  WindowBuilder& background_color(Rgba colour);
  WindowBuilder& theme(std::optional<Theme> theme);
  WindowBuilder& always_on_top(bool on);
  WindowBuilder& visible_on_all_workspaces(bool on);
  WindowBuilder& skip_taskbar(bool on);
  WindowBuilder& skip_pager(bool on);
  WindowBuilder& focused(bool on);
  WindowBuilder& focusable(bool on);
  WindowBuilder& visible(bool on);
  WindowBuilder& accept_first_mouse(bool on);
  WindowBuilder& owner(std::string label);
  WindowBuilder& app_menu(bool on);
  // The position and size the page asked for, and the link that makes this window the page's.
  WindowBuilder& window_features(const NewWindowFeatures& features);
  WindowBuilder& initialization_script(std::string script);

  // Each replaces the handler set before.
  WindowBuilder& on_navigation(NavigationHandler handler);
  WindowBuilder& on_page_load(PageLoadHandler handler);
  WindowBuilder& on_new_window(NewWindowHandler handler);
  WindowBuilder& on_download(DownloadHandler handler);
  WindowBuilder& on_permission_request(PermissionRequestHandler handler);

  const WindowSpec& spec() const noexcept { return spec_; }

 private:
  friend class detail::Runtime;
  WindowSpec spec_;
  NavigationHandler navigation_;
  PageLoadHandler page_load_;
  NewWindowHandler new_window_;
  DownloadHandler download_;
  PermissionRequestHandler permission_request_;
};

// The refusal of an operation that needs the window on screen.
inline constexpr std::string_view kNotShownText = "window not shown";

// A handle on a window and its one web view, shared by everyone who holds it. Every operation
// may be called from any thread: away from the main thread it is carried out there and the
// caller waits for the answer. Once the window is gone every operation fails.
class WebviewWindow {
 public:
  const std::string& label() const noexcept;

  // The address the web view shows now.
  std::expected<std::string, std::string> url() const;
  std::expected<void, std::string> navigate(const std::string& url) const;
  std::expected<void, std::string> reload() const;
  std::expected<void, std::string> show() const;
  std::expected<void, std::string> hide() const;
  std::expected<void, std::string> minimize() const;
  std::expected<void, std::string> unminimize() const;
  std::expected<void, std::string> maximize() const;
  std::expected<void, std::string> unmaximize() const;
  std::expected<void, std::string> set_focus() const;  // focus and bring to the front
  std::expected<void, std::string> close() const;      // as the person closing it
  std::expected<void, std::string> destroy() const;    // at once, asking no one

  std::expected<bool, std::string> is_visible() const;
  std::expected<bool, std::string> is_minimized() const;
  std::expected<bool, std::string> is_maximized() const;
  std::expected<bool, std::string> is_fullscreen() const;
  std::expected<bool, std::string> is_decorated() const;
  std::expected<void, std::string> set_fullscreen(bool on) const;
  std::expected<void, std::string> set_decorations(bool on) const;

  std::expected<PhysicalPosition, std::string> outer_position() const;
  std::expected<PhysicalSize, std::string> outer_size() const;
  std::expected<PhysicalSize, std::string> inner_size() const;
  std::expected<double, std::string> scale_factor() const;
  std::expected<void, std::string> set_position(Position position) const;
  std::expected<void, std::string> set_size(Size size) const;  // the inner size
  // Lets every mouse event through to what lies below the window. Off, the input shape holds
  // again.
  std::expected<void, std::string> set_ignore_cursor_events(bool on) const;
  // What of the window is drawn (the rest shows what lies below), and where the mouse reaches
  // it (elsewhere events go to what lies below). Nothing: the whole window. Each stays through
  // hiding and showing and follows the window's scale.
  std::expected<void, std::string> set_shape(std::optional<Shape> shape) const;
  std::expected<void, std::string> set_input_shape(std::optional<Shape> shape) const;
  std::expected<void, std::string> set_always_on_top(bool on) const;
  // The window's and its web view's background.
  std::expected<void, std::string> set_background_color(Rgba colour) const;
  // Moves the window with the pointer, as a drag of its title bar would; a hidden window is not
  // moved and answers kNotShownText.
  std::expected<void, std::string> start_dragging() const;

  // Runs for every event of this window, on the main thread, in the order registered.
  void on_window_event(WindowEventHandler handler) const;

  // The web view's cookies for a URL. Waits for the web view; never call it on the main thread.
  std::expected<std::vector<Cookie>, std::string> cookies_for_url(const std::string& url) const;

  // Sends an event to this window's page listeners.
  std::expected<void, std::string> emit(const std::string& event, const nrv::Json& payload) const;
  // The same with a payload written as JSON text, which the page gets as written (its keys in
  // its own order). Text that is not JSON is refused and nothing is sent.
  std::expected<void, std::string> emit_json_text(const std::string& event,
                                                  std::string_view text) const;

  friend bool operator==(const WebviewWindow& a, const WebviewWindow& b) noexcept {
    return a.record_ == b.record_;
  }

 private:
  friend class detail::Runtime;
  explicit WebviewWindow(std::shared_ptr<detail::WindowRecord> record);
  std::shared_ptr<detail::WindowRecord> record_;
};

}  // namespace nrv::framework
