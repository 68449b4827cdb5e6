#pragma once

// The voice overlay: a small window kept above everything during a call. Only its rounded panel
// is drawn and takes the mouse (the page draws the panel, centred at the window's bottom edge);
// elsewhere the desktop below shows and gets the clicks, and the window never takes the
// keyboard. Here: where it goes on which monitor, the place remembered per monitor, its two
// shapes, and what a display change does to it. The call's state machine decides when it shows.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nrv/framework/app.hpp"
#include "settings/settings.hpp"
#include "shell/voice_call.hpp"
#include "windows/cursor_monitor.hpp"

namespace nrv::app {

class Shell;

inline constexpr std::string_view kOverlayLabel = "voice";
inline constexpr std::string_view kOverlayTitle = "Norvessa voice";
inline constexpr std::string_view kOverlayPath = "/overlay/voice";
// Logical pixels.
inline constexpr double kOverlayWidth = 360;
inline constexpr double kOverlayHeight = 600;
// Between the panel (or the window's bottom edge) and the edges of the work area.
inline constexpr double kOverlayScreenMargin = 16;
inline constexpr double kOverlayPanelCornerRadius = 24;
// The part of the panel that takes clicks: the panel less this on every side, its corners
// rounded by at most kOverlayHitCornerRadius.
inline constexpr double kOverlayHitInset = 8;
inline constexpr double kOverlayHitCornerRadius = 16;
// Dragging the overlay saves its place this long after the last move.
inline constexpr std::chrono::milliseconds kOverlayPositionSaveDelay{300};
// The key of a monitor that reports no name.
inline constexpr std::string_view kUnnamedMonitorKey = "display";

// A point on the screen in physical pixels.
struct ScreenPoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const ScreenPoint&, const ScreenPoint&) = default;
};

// The overlay window as a call shows it: 360 x 600, borderless, transparent, above everything
// on every workspace, out of the taskbar and pagers, never focused, hidden until placed.
framework::WindowBuilder overlay_window_builder(std::string url);

// --- placement ---

// Where the window's top-left corner goes in the logical work area. A saved place is pulled in
// so that the panel keeps the margin from the area's left, top and right edges and the window's
// bottom edge the margin above the area's bottom (the lower bound wins in a small area), rounded
// half away from zero; without one, the window's bottom-right corner sits the margin inside the
// area's, never left of or above its top-left corner plus the margin.
framework::LogicalPosition overlay_position(const MonitorRect& area,
                                            const std::optional<Point>& saved,
                                            const OverlayLayout& layout);

// A monitor's key in the saved places: its name, or "display".
std::string overlay_monitor_key(const framework::Monitor& monitor);

struct OverlayMonitor {
  std::string key;
  MonitorRect area;  // its logical work area
  friend bool operator==(const OverlayMonitor&, const OverlayMonitor&) = default;
};

// With an anchor, the monitor holding it (none there: none). Without one, the monitor under the
// pointer, else the primary one. Failed lookups count as none found.
std::optional<OverlayMonitor> pick_overlay_monitor(const framework::App& app,
                                                   const std::optional<ScreenPoint>& anchor);

// Where the overlay opens for a call from `source`: a call from the app opens it on the main
// window's monitor (anchored at that window's centre); the tray, the talk shortcut and the wake
// word (and no source) on the monitor under the pointer (no anchor).
std::optional<ScreenPoint> overlay_anchor(const framework::App& app,
                                          const std::optional<VoiceSource>& source);

// Shows the overlay for a call from `source` without taking the focus: placed on its monitor at
// the saved place for that monitor (else the default place), clipped to the panel and taking
// clicks on it. An overlay already visible is left where it is; with no monitor found it shows
// where it stands. Main thread.
void show_overlay(const framework::App& app, const framework::WebviewWindow& window,
                  const std::optional<VoiceSource>& source, const Settings& settings,
                  const OverlayLayout& layout);

// --- shapes and the hit test (logical pixels from the window's top-left corner) ---

// The pixels whose centres lie in the rectangle with corners rounded to `radius`, within the
// window, as rows of equal span merged into rectangles.
framework::Shape rounded_rect_shape(double left, double top, double right, double bottom,
                                    double radius);

// What is drawn: the panel, corners rounded by 24 (less for a panel too small for them).
framework::Shape overlay_drawn_shape(const OverlayLayout& layout);

// What takes clicks: the panel inset by 8, corners rounded by min(16, half its width, half its
// height); the same pixels as the hit test at their centres.
framework::Shape overlay_input_shape(const OverlayLayout& layout);

// Whether a point is over the part of the panel that takes clicks; the edges count as inside.
bool overlay_hit_test(double x, double y, const OverlayLayout& layout);

// Whether the pointer is over that part of the panel now; nothing when the pointer, the window's
// position or its scale cannot be read.
std::optional<bool> cursor_over_overlay_panel(const framework::App& app,
                                              const framework::WebviewWindow& window,
                                              const OverlayLayout& layout);

// Clips the window to the panel and makes the panel's inner part take clicks. The window
// system scales both shapes by the window's scale factor.
void apply_overlay_layout(const framework::WebviewWindow& window, const OverlayLayout& layout);

// On: every click passes through the window (it is about to hide). Off: the input shape holds.
void set_overlay_click_through(const framework::WebviewWindow& window, bool on);

// --- window events ---

// Runs a task once after the delay, off the caller's stack.
using DelayedRunner = std::function<void(std::chrono::milliseconds, std::function<void()>)>;

struct OverlayEventHooks {
  DelayedRunner run_after;
  // The window is gone (the call's machine hears of it).
  std::function<void()> on_closed;
  // Whether a call is in progress (any phase but idle), asked after a display change.
  std::function<bool()> call_in_progress;
  std::chrono::milliseconds save_delay = kOverlayPositionSaveDelay;
};

// The overlay window's event handler: a move saves the place after the delay (only the newest of
// a burst of moves); a scale change keeps 360 x 600 logical and re-clips; a display change runs
// `reassert_overlay_topmost` as a main-thread job; destruction calls on_closed.
framework::WindowEventHandler overlay_window_event_handler(framework::WeakApp app,
                                                           std::shared_ptr<Shell> shell,
                                                           OverlayEventHooks hooks);

// Saves the overlay's place, unless a later move started its own save (`generation` is no longer
// the newest): the window's position divided by its scale, rounded, under the key of the monitor
// holding the panel's centre, in settings.json.
void save_overlay_position(const framework::App& app, Shell& shell, std::uint64_t generation);

// After a display's composition or monitors changed. During a call: keep above again, the
// background transparent again, and mark the overlay stale (its next hide destroys it). With no
// call: destroy the hidden overlay. Nothing without an overlay. Main thread.
void reassert_overlay_topmost(const framework::App& app, Shell& shell, bool call_in_progress);

}  // namespace nrv::app
