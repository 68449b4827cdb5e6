/*
 * Finds the monitor the pointer is on and turns its work area into logical pixels.
 * cursor_monitor_rect chains the lookup and the conversion.
 */
#include "windows/cursor_monitor.hpp"

namespace nrv::app {

MonitorRect logical_work_area(const framework::Monitor& monitor) {
  // A monitor that reports no usable scale is taken at its pixels, not divided by nothing.
  const double scale = monitor.scale_factor > 0 ? monitor.scale_factor : 1.0;
  // Example: a work area at physical (2880, 50), sized 2560 by 1400, on a scale of 2 becomes
  // (1440, 25), 1280 by 700, with the scale kept for converting back.
  return MonitorRect{monitor.work_area_position.x / scale, monitor.work_area_position.y / scale,
                     monitor.work_area_size.width / scale, monitor.work_area_size.height / scale,
                     scale};
}

std::optional<framework::Monitor> cursor_monitor(const framework::App& app) {
  const auto cursor = app.cursor_position();
  if (!cursor) {
    return std::nullopt;
  }
  // Both the lookup result and the monitor inside it must be present; an error or an empty answer
  // falls through to the primary monitor.
  if (auto under = app.monitor_from_point(cursor->x, cursor->y); under && *under) {
    return std::move(*under);
  }
  if (auto primary = app.primary_monitor(); primary && *primary) {
    return std::move(*primary);
  }
  return std::nullopt;
}

std::optional<MonitorRect> cursor_monitor_rect(const framework::App& app) {
  const auto monitor = cursor_monitor(app);
  if (!monitor) {
    return std::nullopt;
  }
  return logical_work_area(*monitor);
}

}  // namespace nrv::app
