/*
 * Turns the text of the pointer commands' options into checked values. Each number goes through
 * one parser that takes only a whole, finite text no larger than 1e9 in size. Coordinates are
 * rounded to the nearest whole pixel, and wheel amounts to a step count whose sign picks the X
 * button. Each public function returns the first error it finds, so a command runs only once all
 * of its options have passed.
 */
#include "pointer_arguments.hpp"

#include <cmath>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace nrv::desktop {

namespace {

HelperError bad(std::string message, std::string suggestion) {
  return helper_error("INVALID_ARGS", std::move(message), std::move(suggestion));
}

// strtod needs a terminated string, hence the copy. The whole text must be consumed, so "12px" is
// refused while "12.5" gives 12.5. Empty text is refused without calling strtod, and the 1e9 bound
// keeps every accepted value within a long and above the click, step and pid limits checked later.
std::expected<double, HelperError> number(std::string_view option, std::string_view text) {
  const std::string copy(text);
  char* end = nullptr;
  const double value = copy.empty() ? NAN : std::strtod(copy.c_str(), &end);
  if (copy.empty() || end != copy.c_str() + copy.size() || !std::isfinite(value) ||
      std::fabs(value) > 1e9) {
    return std::unexpected(bad(fmt::format("{} needs a number, not \"{}\".", option, text),
                               "Give the value as a number."));
  }
  return value;
}

std::expected<long, HelperError> coordinate(std::string_view option, std::string_view text) {
  auto value = number(option, text);
  if (!value) {
    return std::unexpected(value.error());
  }
  // Halves round upward: 2.5 gives 3, -2.5 gives -2, and -2.6 gives -3.
  return static_cast<long>(std::floor(*value + 0.5));
}

std::expected<WheelSteps, HelperError> steps_of(std::string_view option, std::string_view text,
                                                unsigned positive, unsigned negative) {
  auto value = number(option, text);
  if (!value) {
    return std::unexpected(value.error());
  }
  // The size is rounded and the sign only chooses the button: -2.4 gives 2 steps of `negative`,
  // 100.4 gives 100 and passes, and 100.5 gives 101 and is refused. Zero gives no steps on the
  // negative button.
  const double steps = std::floor(std::fabs(*value) + 0.5);
  if (steps > kMaxWheelSteps) {
    return std::unexpected(bad(fmt::format("{} may move at most {} steps.", option, kMaxWheelSteps),
                               "Scroll in smaller amounts."));
  }
  return WheelSteps{*value > 0 ? positive : negative, static_cast<int>(steps)};
}

}  // namespace

std::expected<ScreenPoint, HelperError> xy_argument(const CommandLine& line) {
  const auto xy = line.option("--xy");
  // The split is at the first comma, so "10,20,30" leaves "20,30" for y, which the number check
  // refuses.
  const auto comma = xy ? xy->find(',') : std::string::npos;
  if (!xy || comma == std::string::npos) {
    return std::unexpected(
        bad(fmt::format("{} needs --xy=X,Y.", line.command), "Pass the screen point as --xy=X,Y."));
  }
  auto x = coordinate("--xy", std::string_view(*xy).substr(0, comma));
  auto y = coordinate("--xy", std::string_view(*xy).substr(comma + 1));
  if (!x || !y) {
    // When both halves are bad, the error about x is the one returned.
    return std::unexpected(!x ? x.error() : y.error());
  }
  return ScreenPoint{*x, *y};
}

std::expected<MouseClickArguments, HelperError> mouse_click_arguments(const CommandLine& line) {
  MouseClickArguments out;
  auto point = xy_argument(line);
  if (!point) {
    return std::unexpected(point.error());
  }
  out.point = *point;
  const std::string button = line.option("--button").value_or("left");
  if (button == "left") {
    out.button = MouseButton::Left;
  } else if (button == "right") {
    out.button = MouseButton::Right;
  } else if (button == "middle") {
    out.button = MouseButton::Middle;
  } else {
    return std::unexpected(bad(fmt::format("There is no mouse button \"{}\".", button),
                               "Use --button left, right or middle."));
  }
  if (const auto count = line.option("--count")) {
    auto value = number("--count", *count);
    // The count must be a whole number: 2.0 passes as 2, while 2.5 and 4 are refused.
    if (!value || *value != std::floor(*value) || *value < 1 || *value > kMaxClickCount) {
      return std::unexpected(
          bad(fmt::format("--count needs a whole number from 1 to {}, not \"{}\".", kMaxClickCount,
                          *count),
              "Pass --count 1 for a click, 2 for a double click."));
    }
    out.count = static_cast<int>(*value);
  }
  if (const auto window = line.option("--window-id")) {
    auto id = parse_window_id(*window);
    if (!id) {
      return std::unexpected(id.error());
    }
    out.window = *id;
  }
  if (const auto pid = line.option("--pid")) {
    auto value = number("--pid", *pid);
    // Only whole numbers from 1 to 4194304 are taken as a process id.
    if (!value || *value != std::floor(*value) || *value < 1 || *value > 4'194'304) {
      return std::unexpected(bad(fmt::format("--pid needs a process id, not \"{}\".", *pid),
                                 "Pass the number of the process whose window is clicked."));
    }
    out.pid = static_cast<std::int64_t>(*value);
  }
  return out;
}

std::expected<MouseWheelArguments, HelperError> mouse_wheel_arguments(const CommandLine& line) {
  MouseWheelArguments out;
  const auto x_text = line.option("--x");
  const auto y_text = line.option("--y");
  if (!x_text || !y_text) {
    return std::unexpected(
        bad("mouse-wheel needs --x= and --y=.", "Pass the screen point as --x=X --y=Y."));
  }
  auto x = coordinate("--x", *x_text);
  auto y = coordinate("--y", *y_text);
  if (!x || !y) {
    return std::unexpected(!x ? x.error() : y.error());
  }
  out.point = ScreenPoint{*x, *y};
  const auto dy = line.option("--dy");
  const auto dx = line.option("--dx");
  // An axis whose option is absent keeps WheelSteps{0, 0}; the command is refused only when both
  // are missing.
  if (!dy && !dx) {
    return std::unexpected(bad("mouse-wheel needs --dy or --dx.",
                               "Pass --dy N (up when positive) or --dx N (left when positive)."));
  }
  if (dy) {
    // A positive --dy scrolls up with button 4, and a negative one down with 5. Likewise a
    // positive --dx scrolls left with 6, and a negative one right with 7.
    auto steps = steps_of("--dy", *dy, 4, 5);
    if (!steps) {
      return std::unexpected(steps.error());
    }
    out.vertical = *steps;
  }
  if (dx) {
    auto steps = steps_of("--dx", *dx, 6, 7);
    if (!steps) {
      return std::unexpected(steps.error());
    }
    out.horizontal = *steps;
  }
  return out;
}

std::expected<WheelSteps, HelperError> scroll_arguments(const CommandLine& line) {
  // Without options, the scroll goes down by 3 steps.
  const std::string direction = line.option("--direction").value_or("down");
  const std::string amount = line.option("--amount").value_or("3");
  unsigned button = 0;
  if (direction == "up") {
    button = 4;
  } else if (direction == "down") {
    button = 5;
  } else if (direction == "left") {
    button = 6;
  } else if (direction == "right") {
    button = 7;
  } else {
    return std::unexpected(bad(fmt::format("There is no scroll direction \"{}\".", direction),
                               "Use --direction up, down, left or right."));
  }
  // Both signs map to the one button the direction chose, so --amount=-3 scrolls the same way and
  // as far as 3.
  auto steps = steps_of("--amount", amount, button, button);
  if (!steps) {
    return std::unexpected(steps.error());
  }
  return WheelSteps{button, steps->steps};
}

}  // namespace nrv::desktop
