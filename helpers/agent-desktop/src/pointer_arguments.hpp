#pragma once

// The arguments of the point commands, checked before anything moves: a point, a button, a
// click count and wheel steps. Numbers may be written with a fraction (the engine writes the
// agent's numbers as they came); NaN and infinities are refused.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "command_line.hpp"
#include "envelope.hpp"
#include "x_input.hpp"

namespace nrv::desktop {

inline constexpr int kMaxClickCount = 3;
inline constexpr int kMaxWheelSteps = 100;

struct ScreenPoint {
  long x = 0;
  long y = 0;
};

struct MouseClickArguments {
  ScreenPoint point;
  MouseButton button = MouseButton::Left;
  int count = 1;
  // The window the click is meant for: raised, and shown at the point, before the click.
  std::optional<std::uint64_t> window;
  // The process whose window must show at the point for the click to go ahead.
  std::optional<std::int64_t> pid;
};

// One wheel movement: X button 4 up, 5 down, 6 left, 7 right.
struct WheelSteps {
  unsigned button = 0;
  int steps = 0;
};

struct MouseWheelArguments {
  ScreenPoint point;
  WheelSteps vertical;
  WheelSteps horizontal;
};

// The screen point of --xy=X,Y.
std::expected<ScreenPoint, HelperError> xy_argument(const CommandLine& line);
std::expected<MouseClickArguments, HelperError> mouse_click_arguments(const CommandLine& line);
std::expected<MouseWheelArguments, HelperError> mouse_wheel_arguments(const CommandLine& line);
// scroll's --direction (up, down, left, right; down when absent) and --amount (3 when absent).
std::expected<WheelSteps, HelperError> scroll_arguments(const CommandLine& line);

}  // namespace nrv::desktop
