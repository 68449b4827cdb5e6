#pragma once

#include <optional>

#include "nrv/framework/app.hpp"

namespace nrv::app {

// A monitor's work area in logical pixels of that monitor, with its scale factor.
struct MonitorRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double scale_factor = 1.0;
  friend bool operator==(const MonitorRect&, const MonitorRect&) = default;
};

// The work area of a monitor (its area less the desktop's panels and docks), its physical
// position and size divided by its scale factor.
MonitorRect logical_work_area(const framework::Monitor& monitor);

// The monitor under the mouse pointer, else the primary monitor. Nothing when the pointer cannot
// be read or no monitor is found (a failed lookup counts as none found).
std::optional<framework::Monitor> cursor_monitor(const framework::App& app);

// The work area of the monitor under the mouse pointer, else of the primary monitor. Nothing when
// the pointer cannot be read or no monitor is found (a failed lookup counts as none found).
std::optional<MonitorRect> cursor_monitor_rect(const framework::App& app);

}  // namespace nrv::app
