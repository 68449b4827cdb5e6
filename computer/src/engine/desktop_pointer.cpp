/*
 * Builds helper command lines for clicks and scrolls and runs each as one helper call. An element
 * token is looked up first; a stale token ends the call before anything runs. A click without a
 * token goes to the point from resolve_point, optionally held to a window id or pid. A scroll
 * without a token uses its point when "x" is given, else the middle of a window found by listing
 * windows. Only that last case lists windows.
 */
#include "engine/desktop_pointer.hpp"

#include <cmath>
#include <utility>

// At -O2 GCC 12 sees a "potential null pointer dereference" inside Asio's io_context executor
// (the executor's context pointer, never null there); it is Asio's code, not ours.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "engine/control_states.hpp"
#include "engine/element_tree.hpp"
#include "engine/leading_dash.hpp"
#include "nrv/base/js.hpp"
#include "nrv/computer/helper_calls.hpp"

namespace nrv::desktop_detail {

namespace asio = boost::asio;

namespace {

// One helper call: the argument list, and the text reported when the helper succeeds.
struct Step {
  std::vector<std::string> command;
  std::string success;
};

// A count of exactly 2 takes the double-click command, ignoring the button and the delivery
// arguments; any other count, such as 3, gives a single click. Any button but "right", "middle"
// included, becomes a plain click.
Step control_click(const std::string& ref, const std::string& button, double count,
                   const Json& arguments, Platform platform) {
  if (count == 2) {
    return {{"--headed", "double-click", ref, "--session", "norvessa"}, "Double-clicked."};
  }
  const bool right = button == "right";
  std::vector<std::string> command = delivery_args(arguments);
  // The win32 helper delivers a right-click only in its headed mode.
  if (right && platform == Platform::Win32 && command.empty()) {
    command.emplace_back("--headed");
  }
  command.emplace_back(right ? "right-click" : "click");
  command.push_back(ref);
  command.emplace_back("--session");
  command.emplace_back("norvessa");
  return {std::move(command), "Clicked."};
}

using ListedWindows = std::expected<std::vector<WindowRecord>, Envelope>;

// When listing is not needed no helper call is made and nullopt comes back, so a caller must only
// dereference the result on the path that asked for it.
asio::awaitable<std::optional<ListedWindows>> windows_when(bool needed, WindowListHint hint,
                                                           SharedHelperRunner runner,
                                                           CancellationToken cancel) {
  if (!needed) {
    co_return std::nullopt;
  }
  co_return co_await list_app_windows(std::move(hint), std::move(runner), std::move(cancel));
}

}  // namespace

// With a `pid` argument that is not a number nothing fits and the fallback point is used; without
// one, the focused window is taken whether visible or not.
std::pair<double, double> scroll_centre(const std::vector<WindowRecord>& windows,
                                        const Json& arguments) {
  const Json* pid = json_map_get(arguments, "pid");
  const WindowRecord* chosen = nullptr;
  for (const WindowRecord& window : windows) {
    const bool fits = pid != nullptr ? pid->is_number() && window.pid && window.pid->is_number() &&
                                           window.pid->get<double>() == pid->get<double>() &&
                                           window.visible && window.popup.empty()
                                     : window.is_focused;
    if (fits) {
      chosen = &window;
      break;
    }
  }
  if (chosen == nullptr || !chosen->bounds) {
    return {kFallbackScrollPoint, kFallbackScrollPoint};
  }
  const ScreenRect& bounds = *chosen->bounds;
  // Adding 0.5 before flooring rounds halves up: x 10 and width 101 give floor(10 + 50.5 + 0.5) =
  // 61.
  return {std::floor(bounds.x + bounds.width * 0.5 + 0.5),
          std::floor(bounds.y + bounds.height * 0.5 + 0.5)};
}

// Directions are compared exactly, so "Up" scrolls like "down": down with amount 3 gives "--dy"
// "-3", left with 3 gives "--dx" "3".
std::vector<std::string> wheel_args(const std::string& direction, double amount) {
  const bool sideways = direction == "left" || direction == "right";
  const bool positive = direction == "up" || direction == "left";
  return {sideways ? "--dx" : "--dy", js_number_text(positive ? amount : -amount)};
}

namespace {

// The point comes first as --x= and --y= flags, then the wheel deltas from wheel_args.
Step wheel_step(std::pair<double, double> point, const std::string& direction, double amount) {
  Step step{{"--headed", "mouse-wheel", fmt::format("--x={}", js_number_text(point.first)),
             fmt::format("--y={}", js_number_text(point.second))},
            "Scrolled."};
  for (std::string& part : wheel_args(direction, amount)) {
    step.command.push_back(std::move(part));
  }
  return step;
}

}  // namespace

asio::awaitable<EngineResult> click(SharedDesktopHelper helper, std::string, Json arguments,
                                    CancellationToken cancel) {
  // The button defaults to "left" and the count to 1 when the arguments leave them out.
  const std::string button = text_or_default(json_map_get(arguments, "button"), "left");
  const double count = number_argument(arguments, "count", 1);
  Step step;
  if (const Json* token = json_map_get(arguments, "element_token"); token != nullptr) {
    const std::optional<std::string> ref = lookup_element_ref(*helper, *token);
    if (!ref) {
      co_return stale_token_outcome();
    }
    step = control_click(*ref, button, count, arguments, helper->platform);
  } else {
    // Only the point path checks the button, since there it becomes an argument of its own; on the
    // token path it only chooses between right-click and click.
    if (std::optional<EngineOutcome> refusal = leading_dash_refusal("a button", button)) {
      co_return std::move(*refusal);
    }
    const auto [x, y] = resolve_point(*helper, arguments);
    const std::string x_text = js_number_text(x);
    const std::string y_text = js_number_text(y);
    step.command = {"--headed",           "mouse-click", fmt::format("--xy={},{}", x_text, y_text),
                    "--button",           button,        "--count",
                    js_number_text(count)};
    // The window the click is meant for: the helper raises it and clicks only when it shows at
    // the point; with a process only, only when a window of that process shows there.
    if (const Json* window_id = json_map_get(arguments, "window_id"); window_id != nullptr) {
      // A window id wins over a pid and is passed with the "w-" prefix; a pid is passed only when
      // it is a number.
      step.command.push_back("--window-id");
      step.command.push_back("w-" + js_text(*window_id));
    } else if (const Json* pid = json_map_get(arguments, "pid");
               pid != nullptr && pid->is_number()) {
      step.command.push_back("--pid");
      step.command.push_back(js_number_text(pid->get<double>()));
    }
    step.success = fmt::format("Clicked at {}, {}.", x_text, y_text);
  }
  const Envelope reply =
      co_await run_helper_plain(helper->runner, std::move(step.command), std::move(cancel));
  // clicked_outcome turns the reply into the final outcome, using the success text on success.
  co_return clicked_outcome(reply, std::move(step.success));
}

asio::awaitable<EngineResult> scroll(SharedDesktopHelper helper, std::string, Json arguments,
                                     CancellationToken cancel) {
  // The direction defaults to "down" and the amount to 3.
  const std::string direction = text_or_default(json_map_get(arguments, "direction"), "down");
  const double amount = number_argument(arguments, "amount", 3);
  std::optional<Step> step;
  if (const Json* token = json_map_get(arguments, "element_token"); token != nullptr) {
    const std::optional<std::string> ref = lookup_element_ref(*helper, *token);
    if (!ref) {
      co_return stale_token_outcome();
    }
    // On the token path the direction reaches the helper as its own argument, so it is checked; on
    // the wheel paths wheel_args turns it into --dx or --dy.
    if (std::optional<EngineOutcome> refusal = leading_dash_refusal("a direction", direction)) {
      co_return std::move(*refusal);
    }
    step = Step{{"scroll", *ref, "--direction", direction, "--amount", js_number_text(amount),
                 "--session", "norvessa"},
                "Scrolled."};
  } else if (json_map_get(arguments, "x") != nullptr) {
    step = wheel_step(resolve_point(*helper, arguments), direction, amount);
  }

  // Only a scroll with neither a control nor a point looks for a window.
  AppPid hint;
  // The pid hint is built on every path but used only when no step was chosen above.
  if (const Json* pid = json_map_get(arguments, "pid"); pid != nullptr) {
    hint.pid = *pid;
  }
  const WindowListHint pid_hint = hint;
  std::optional<ListedWindows> windows =
      co_await windows_when(!step.has_value(), pid_hint, helper->runner, cancel);
  if (!step) {
    // Here windows_when was asked to list, so *windows exists; a failed listing ends the scroll
    // with the helper's error.
    if (!*windows) {
      co_return helper_error_outcome(windows->error().error);
    }
    step = wheel_step(scroll_centre(**windows, arguments), direction, amount);
  }
  const Envelope reply =
      co_await run_helper_plain(helper->runner, std::move(step->command), std::move(cancel));
  if (!is_truthy(reply.ok)) {
    co_return helper_error_outcome(reply.error);
  }
  // A control out of view is scrolled into view, not by the amount asked.
  EngineOutcome outcome;
  // A non-object reply, or one without a truthy "into_view", reports the step's own success text.
  const Json* into_view = reply.data.is_object() ? json_map_get(reply.data, "into_view") : nullptr;
  outcome.text = is_truthy(into_view) ? "Scrolled it into view." : std::move(step->success);
  co_return outcome;
}

}  // namespace nrv::desktop_detail
