#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace nrv::framework {

// Screen coordinates come in two units: physical pixels (what the display has) and logical
// pixels (physical divided by the monitor's scale factor). Window settings are logical; what
// the platform reports about windows and monitors is physical.
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
  friend bool operator==(const LogicalPosition&, const LogicalPosition&) = default;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

using Position = std::variant<LogicalPosition, PhysicalPosition>;
using Size = std::variant<LogicalSize, PhysicalSize>;

// A rectangle of a window's shape: whole logical pixels from the window's top-left corner,
// right and bottom edges excluded.
struct ShapeRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const ShapeRect&, const ShapeRect&) = default;
};

// A window shape: the union of its rectangles. Empty: nothing of the window.
using Shape = std::vector<ShapeRect>;

struct Rgba {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

// Pixels row by row, four bytes each in the order R, G, B, A.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
  friend bool operator==(const RgbaImage&, const RgbaImage&) = default;
};

struct Monitor {
  std::optional<std::string> name;
  PhysicalSize size;
  PhysicalPosition position;
  // The monitor's area less the panels and docks the desktop keeps on it.
  PhysicalPosition work_area_position;
  PhysicalSize work_area_size;
  double scale_factor = 1.0;
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

}  // namespace nrv::framework
