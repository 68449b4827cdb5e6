/*
 * Places, shapes and manages the voice overlay window. show_overlay picks a monitor with
 * pick_overlay_monitor: the one holding the main window's centre for a call from the app, else the
 * one under the pointer. It then reads that monitor's saved place from the settings by
 * overlay_monitor_key, positions the window with overlay_position, and applies the two shapes that
 * rounded_rect_shape builds from the panel box. The event handler numbers moves in the shell's
 * overlay_moves counter, so save_overlay_position only writes for the last move of a burst, and it
 * posts display changes to reassert_overlay_topmost.
 */
#include "windows/voice_overlay.hpp"

#include <algorithm>
#include <cmath>

#include "settings/settings_file.hpp"
#include "shell/shell.hpp"
#include "windows/main_window.hpp"

namespace nrv::app {
namespace {

// The panel: the layout's size, centred horizontally, resting on the window's bottom edge.
struct PanelBox {
  double left = 0;
  double top = 0;
  double right = 0;
  double bottom = 0;
};

// Example: a layout 320 wide and 200 high gives left (360 - 320) / 2 = 20, top 600 - 200 = 400,
// right 340 and bottom 600.
PanelBox panel_box(const OverlayLayout& layout) {
  return PanelBox{(kOverlayWidth - layout.width) / 2, kOverlayHeight - layout.height,
                  (kOverlayWidth + layout.width) / 2, kOverlayHeight};
}

// The clickable part, or nothing when the inset leaves none.
std::optional<std::pair<PanelBox, double>> hit_area(const OverlayLayout& layout) {
  const PanelBox panel = panel_box(layout);
  // Continuing the example, the inner box is 28, 408, 332, 592, and the radius is min(152, 16, 92)
  // = 16. A panel 16 or less on either side leaves nothing.
  const PanelBox inner{panel.left + kOverlayHitInset, panel.top + kOverlayHitInset,
                       panel.right - kOverlayHitInset, panel.bottom - kOverlayHitInset};
  // Written so that a size that is not a number leaves no area.
  if (!(inner.left < inner.right) || !(inner.top < inner.bottom)) {
    return std::nullopt;
  }
  // Capping the radius at half the width and half the height keeps the corner arcs from
  // overlapping. overlay_input_shape and overlay_hit_test both use this result, so they agree.
  const double radius = std::min(
      {(inner.right - inner.left) / 2, kOverlayHitCornerRadius, (inner.bottom - inner.top) / 2});
  return std::make_pair(inner, radius);
}

}  // namespace

framework::WindowBuilder overlay_window_builder(std::string url) {
  framework::WindowBuilder builder(std::string(kOverlayLabel), std::move(url));
  builder.title(std::string(kOverlayTitle))
      .inner_size(kOverlayWidth, kOverlayHeight)
      .resizable(false)
      .minimizable(false)
      .maximizable(false)
      .decorations(false)
      .shadow(false)
      .transparent(true)
      .background_color(framework::Rgba{0, 0, 0, 0})
      .always_on_top(true)
      .visible_on_all_workspaces(true)
      .skip_taskbar(true)
      .skip_pager(true)
      .focused(false)
      .focusable(false)
      .visible(false)
      .accept_first_mouse(true);
  return builder;
}

framework::LogicalPosition overlay_position(const MonitorRect& area,
                                            const std::optional<Point>& saved,
                                            const OverlayLayout& layout) {
  const double X = area.x;
  const double Y = area.y;
  const double W = area.width;
  const double H = area.height;
  // Example with no saved place on the area 0, 0, 1920 x 1040: x = max(16, 1920 - 360 - 16) = 1544
  // and y = max(16, 1040 - 600 - 16) = 424.
  if (!saved) {
    return {std::max(X + kOverlayScreenMargin, X + W - kOverlayWidth - kOverlayScreenMargin),
            std::max(Y + kOverlayScreenMargin, Y + H - kOverlayHeight - kOverlayScreenMargin)};
  }
  // inset_x is the transparent gap beside the panel (floored) and inset_y the gap above it. The
  // window may pass the area's left, top and right edges by these amounts, so the margin is kept
  // by the panel and not by the window, while max_y still uses the window's bottom edge.
  const double inset_x = std::max(std::floor((kOverlayWidth - layout.width) / 2), 0.0);
  const double inset_y = std::max(kOverlayHeight - layout.height, 0.0);
  const double min_x = X + kOverlayScreenMargin - inset_x;
  const double max_x = X + W - kOverlayWidth + inset_x - kOverlayScreenMargin;
  const double min_y = Y + kOverlayScreenMargin - inset_y;
  const double max_y = Y + H - kOverlayHeight - kOverlayScreenMargin;
  // Taking the larger of the upper and lower bounds makes the lower bound win when the area is too
  // small. Example: saved x -500, layout width 320, area x 0 gives inset_x 20 and min_x 16 - 20 =
  // -4, so x = -4.
  return {std::round(std::min(std::max(saved->x, min_x), std::max(max_x, min_x))),
          std::round(std::min(std::max(saved->y, min_y), std::max(max_y, min_y)))};
}

std::string overlay_monitor_key(const framework::Monitor& monitor) {
  return monitor.name.value_or(std::string(kUnnamedMonitorKey));
}

std::optional<OverlayMonitor> pick_overlay_monitor(const framework::App& app,
                                                   const std::optional<ScreenPoint>& anchor) {
  std::optional<framework::Monitor> monitor;
  // A failed lookup at the anchor leaves no monitor; it does not fall back to the pointer.
  if (anchor) {
    if (auto lookup = app.monitor_from_point(anchor->x, anchor->y)) {
      monitor = std::move(*lookup);
    }
  } else {
    monitor = cursor_monitor(app);
  }
  if (!monitor) {
    return std::nullopt;
  }
  return OverlayMonitor{overlay_monitor_key(*monitor), logical_work_area(*monitor)};
}

std::optional<ScreenPoint> overlay_anchor(const framework::App& app,
                                          const std::optional<VoiceSource>& source) {
  // An empty source compares unequal to App, so only a call from the app gets an anchor.
  if (source != VoiceSource::App) {
    return std::nullopt;
  }
  const auto main = app.webview_window(kMainLabel);
  if (!main) {
    return std::nullopt;
  }
  const auto position = main->outer_position();
  const auto size = main->outer_size();
  if (!position || !size) {
    return std::nullopt;
  }
  // The centre is taken from the outer position and outer size, both in physical pixels, matching
  // ScreenPoint.
  return ScreenPoint{position->x + size->width / 2.0, position->y + size->height / 2.0};
}

void show_overlay(const framework::App& app, const framework::WebviewWindow& window,
                  const std::optional<VoiceSource>& source, const Settings& settings,
                  const OverlayLayout& layout) {
  // A visible overlay is not moved or re-shaped. A failed visibility query counts as hidden.
  if (window.is_visible().value_or(false)) {
    return;
  }
  const auto anchor = overlay_anchor(app, source);
  if (const auto monitor = pick_overlay_monitor(app, anchor)) {
    std::optional<Point> saved;
    if (const auto entry = settings.voice_positions.find(monitor->key);
        entry != settings.voice_positions.end()) {
      saved = entry->second;
    }
    (void)window.set_position(overlay_position(monitor->area, saved, layout));
  }
  // The input shape does on X11 what a hit test polled while the overlay shows would do: clicks
  // on the panel's inner part reach the page, every other click goes below. So no polling.
  apply_overlay_layout(window, layout);
  // This clears any click-through that may have been turned on before an earlier hide.
  set_overlay_click_through(window, false);
  // Neither focusable nor focused when mapped: showing it leaves the keyboard where it is.
  (void)window.show();
  (void)window.set_always_on_top(true);
}

framework::Shape rounded_rect_shape(double left, double top, double right, double bottom,
                                    double radius) {
  framework::Shape shape;
  // A degenerate or not-a-number rectangle gives an empty shape.
  if (!(left < right) || !(top < bottom)) {
    return shape;
  }
  // The radius is kept at zero or more, so a negative radius gives square corners.
  const double r = std::clamp(std::min({radius, (right - left) / 2, (bottom - top) / 2}), 0.0, 1e9);
  // Rows outside the window's 600 logical rows are skipped.
  const auto first_row = static_cast<int>(std::max(0.0, std::floor(top)));
  const auto end_row = static_cast<int>(std::min(kOverlayHeight, std::ceil(bottom)));
  for (int row = first_row; row < end_row; ++row) {
    const double cy = row + 0.5;
    if (cy < top || cy > bottom) {
      continue;
    }
    // dy is how far the row's centre lies inside a corner band. It is zero for the straight middle
    // rows, where reach equals r and the full width is used.
    const double dy = std::max({top + r - cy, cy - (bottom - r), 0.0});
    if (dy > r) {
      continue;
    }
    const double reach = std::sqrt(r * r - dy * dy);
    // Pixels whose centre x + 0.5 lies in [lo, hi].
    const double lo = left + r - reach;
    const double hi = right - r + reach;
    // ceil(lo - 0.5) is the first pixel whose centre is at least lo, and to is exclusive. Example:
    // lo 20 and hi 340 give pixels 20 to 339.
    const double from = std::max(0.0, std::ceil(lo - 0.5));
    const double to = std::min(kOverlayWidth, std::floor(hi - 0.5) + 1);
    if (!(from < to)) {
      continue;
    }
    const auto x = static_cast<std::int32_t>(from);
    const auto width = static_cast<std::int32_t>(to - from);
    // A row with the same span as the rectangle directly above it extends that rectangle, so the
    // straight middle of the panel becomes a single rectangle.
    if (!shape.empty() && shape.back().x == x && shape.back().width == width &&
        shape.back().y + shape.back().height == row) {
      ++shape.back().height;
    } else {
      shape.push_back(framework::ShapeRect{x, row, width, 1});
    }
  }
  return shape;
}

framework::Shape overlay_drawn_shape(const OverlayLayout& layout) {
  const PanelBox panel = panel_box(layout);
  return rounded_rect_shape(panel.left, panel.top, panel.right, panel.bottom,
                            kOverlayPanelCornerRadius);
}

// With no hit area the input shape is empty, so no part of the window takes clicks.
framework::Shape overlay_input_shape(const OverlayLayout& layout) {
  const auto area = hit_area(layout);
  if (!area) {
    return {};
  }
  const auto& [box, radius] = *area;
  return rounded_rect_shape(box.left, box.top, box.right, box.bottom, radius);
}

bool overlay_hit_test(double x, double y, const OverlayLayout& layout) {
  // A coordinate that is not finite is never inside, not even when the comparisons below would let
  // it through.
  if (!std::isfinite(x) || !std::isfinite(y)) {
    return false;
  }
  const auto area = hit_area(layout);
  if (!area) {
    return false;
  }
  const auto& [box, r] = *area;
  if (x < box.left || y < box.top || x > box.right || y > box.bottom) {
    return false;
  }
  // dx and dy are the distances past the nearest corner circle's centre. Both are zero away from
  // the corners, so the test passes anywhere in the box outside them.
  const double dx = std::max({box.left + r - x, x - (box.right - r), 0.0});
  const double dy = std::max({box.top + r - y, y - (box.bottom - r), 0.0});
  return r * r >= dx * dx + dy * dy;
}

std::optional<bool> cursor_over_overlay_panel(const framework::App& app,
                                              const framework::WebviewWindow& window,
                                              const OverlayLayout& layout) {
  const auto cursor = app.cursor_position();
  const auto position = window.outer_position();
  const auto scale = window.scale_factor();
  if (!cursor || !position || !scale) {
    return std::nullopt;
  }
  // The pointer and the window position are physical, so their difference is divided by the scale
  // to get logical coordinates from the window's top-left corner.
  return overlay_hit_test((cursor->x - position->x) / *scale, (cursor->y - position->y) / *scale,
                          layout);
}

void apply_overlay_layout(const framework::WebviewWindow& window, const OverlayLayout& layout) {
  (void)window.set_shape(overlay_drawn_shape(layout));
  (void)window.set_input_shape(overlay_input_shape(layout));
}

void set_overlay_click_through(const framework::WebviewWindow& window, bool on) {
  (void)window.set_ignore_cursor_events(on);
}

framework::WindowEventHandler overlay_window_event_handler(framework::WeakApp app,
                                                           std::shared_ptr<Shell> shell,
                                                           OverlayEventHooks hooks) {
  // The app is held weakly, so the handler does not keep it alive.
  return [app = std::move(app), shell = std::move(shell), hooks = std::move(hooks)](
             const framework::WebviewWindow& window, const framework::WindowEvent& event) {
    using Kind = framework::WindowEvent::Kind;
    switch (event.kind) {
      case Kind::Moved: {
        if (!hooks.run_after) {
          break;
        }
        // fetch_add returns the value before the increment, so adding 1 gives this move's number.
        // A save finds it stale once a later move has bumped the counter.
        const std::uint64_t generation = shell->overlay_moves.fetch_add(1) + 1;
        hooks.run_after(hooks.save_delay, [app, shell, generation] {
          if (const auto live = app.lock()) {
            save_overlay_position(*live, *shell, generation);
          }
        });
        break;
      }
      case Kind::ScaleFactorChanged: {
        (void)window.set_size(framework::LogicalSize{kOverlayWidth, kOverlayHeight});
        // The layout is copied under the lock so the lock is not held while the shapes are
        // applied.
        const OverlayLayout layout = *shell->overlay_layout.lock();
        apply_overlay_layout(window, layout);
        break;
      }
      case Kind::DisplayChanged: {
        const auto live = app.lock();
        if (!live) {
          break;
        }
        // The window may be destroyed here, which is never done from inside its own event.
        (void)live->post([app = *live, shell, call = hooks.call_in_progress] {
          // Without a call_in_progress hook this counts as no call, so the overlay is destroyed.
          reassert_overlay_topmost(app, *shell, call && call());
        });
        break;
      }
      case Kind::Destroyed:
        if (hooks.on_closed) {
          hooks.on_closed();
        }
        break;
      default:
        break;
    }
  };
}

void save_overlay_position(const framework::App& app, Shell& shell, std::uint64_t generation) {
  // A newer move has its own save pending, so this one writes nothing.
  if (shell.overlay_moves.load() != generation) {
    return;
  }
  const auto window = app.webview_window(kOverlayLabel);
  if (!window) {
    return;
  }
  const auto position = window->outer_position();
  const auto scale = window->scale_factor();
  if (!position || !scale || !(*scale > 0)) {
    return;
  }
  const double height = shell.overlay_layout.lock()->height;
  const double s = *scale;
  // The anchor is the panel's centre in physical pixels. Example: position 100, 200, scale 2,
  // height 200 gives 100 + 360 = 460 and 200 + (600 - 100) * 2 = 1200.
  const ScreenPoint anchor{position->x + (kOverlayWidth / 2) * s,
                           position->y + (kOverlayHeight - height / 2) * s};
  const auto monitor = pick_overlay_monitor(app, anchor);
  if (!monitor) {
    return;
  }
  // The place is stored in logical pixels, rounded; the example gives 50, 100. It replaces any
  // earlier place for that monitor key.
  const Point point{std::round(position->x / s), std::round(position->y / s)};
  update_settings(shell.settings_store,
                  [&](Settings& settings) { settings.voice_positions[monitor->key] = point; });
}

void reassert_overlay_topmost(const framework::App& app, Shell& shell, bool call_in_progress) {
  const auto window = app.webview_window(kOverlayLabel);
  if (!window) {
    return;
  }
  // With no call the overlay is destroyed. During a call it stays, and overlay_stale marks it to
  // be destroyed at its next hide.
  if (!call_in_progress) {
    (void)window->destroy();
    return;
  }
  shell.overlay_stale.store(true);
  (void)window->set_background_color(framework::Rgba{0, 0, 0, 0});
  (void)window->set_always_on_top(true);
}

}  // namespace nrv::app
