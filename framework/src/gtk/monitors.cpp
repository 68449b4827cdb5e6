// Monitors and the pointer, in physical pixels.

#include <gtk/gtk.h>

#include "gtk/platform_backend.hpp"

namespace nrv::framework::gtk {
namespace {

// GDK reports geometry and work area in logical units, so each is multiplied by the monitor's
// integer scale factor. For example, a 1920×1080 monitor at (1920, 0) with scale 2 becomes
// 3840×2160 at (3840, 0). The name stays empty when GDK has no model string.
Monitor monitor_of(GdkMonitor* monitor) {
  GdkRectangle geometry{};
  GdkRectangle work{};
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  Monitor out;
  if (const char* model = gdk_monitor_get_model(monitor)) {
    out.name = model;
  }
  out.position = {geometry.x * scale, geometry.y * scale};
  out.size = {static_cast<std::uint32_t>(geometry.width * scale),
              static_cast<std::uint32_t>(geometry.height * scale)};
  out.work_area_position = {work.x * scale, work.y * scale};
  out.work_area_size = {static_cast<std::uint32_t>(work.width * scale),
                        static_cast<std::uint32_t>(work.height * scale)};
  out.scale_factor = scale;
  return out;
}

// Gives an empty list when there is no default display; otherwise one entry per monitor, in GDK's
// index order.
std::vector<Monitor> monitors() {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) {
    return out;
  }
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    out.push_back(monitor_of(gdk_display_get_monitor(display, i)));
  }
  return out;
}

}  // namespace

// Fails only when the display, seat or pointer is missing. The logical position is scaled by the
// factor of the monitor under it, or by 1 when none is found there.
std::expected<PhysicalPosition, std::string> GtkBackend::cursor_position() {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) {
    return std::unexpected(std::string("no pointer device"));
  }
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
  const int scale = monitor != nullptr ? gdk_monitor_get_scale_factor(monitor) : 1;
  return PhysicalPosition{x * scale, y * scale};
}

std::expected<std::optional<Monitor>, std::string> GtkBackend::monitor_from_point(double x,
                                                                                  double y) {
  // The point is tested against the physical rectangles from monitors(), in index order, and the
  // first match wins. A monitor includes its left and top edges but not its right and bottom ones:
  // with one at x 0 and 3840 wide, x = 3840 falls outside.
  for (auto& monitor : monitors()) {
    if (x >= monitor.position.x && y >= monitor.position.y &&
        x < monitor.position.x + static_cast<double>(monitor.size.width) &&
        y < monitor.position.y + static_cast<double>(monitor.size.height)) {
      return std::optional<Monitor>(monitor);
    }
  }
  // No monitor contains the point; this is not reported as an error.
  return std::optional<Monitor>();
}

std::expected<std::optional<Monitor>, std::string> GtkBackend::primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) {
    return std::unexpected(std::string("no display"));
  }
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  // When GDK marks no monitor as primary, the first monitor stands in for it.
  if (primary == nullptr && gdk_display_get_n_monitors(display) > 0) {
    primary = gdk_display_get_monitor(display, 0);
  }
  if (primary == nullptr) {
    return std::optional<Monitor>();
  }
  return std::optional<Monitor>(monitor_of(primary));
}

std::expected<std::vector<Monitor>, std::string> GtkBackend::available_monitors() {
  // Never an error: with no display the list is just empty.
  return monitors();
}

}  // namespace nrv::framework::gtk
