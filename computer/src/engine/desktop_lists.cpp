// The listing tools: the running apps with the frontmost one marked, the open windows, and the
// size of the main display. None of them changes anything on the computer.

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

// At -O2 GCC 12 sees a "potential null pointer dereference" inside Asio's io_context executor
// (the executor's context pointer, never null there); it is Asio's code, not ours.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "engine/desktop_lists.hpp"
#include "engine/desktop_screenshots.hpp"
#include "engine/leading_dash.hpp"
#include "engine/window_list.hpp"
#include "nrv/base/js.hpp"
#include "nrv/computer/helper_calls.hpp"
#include "nrv/computer/unicode_text.hpp"

namespace nrv::desktop_detail {

namespace asio = boost::asio;

namespace {

const Json* object_field(const Json& value, std::string_view key) {
  return value.is_object() ? json_map_get(value, key) : nullptr;
}

// A width or height for the structured value, written as a script writes it: whole numbers
// without a fraction, and null for a number that is not finite.
Json finite_or_null(double value) {
  if (!std::isfinite(value)) {
    return nullptr;
  }
  constexpr double kWholeLimit = 9007199254740991.0;
  if (std::trunc(value) == value && std::fabs(value) <= kWholeLimit) {
    return static_cast<std::int64_t>(value);
  }
  return value;
}

}  // namespace

std::optional<Json> frontmost_pid(const std::vector<WindowRecord>& windows) {
  for (const WindowRecord& window : windows) {
    if (window.is_focused) {
      return window.pid;
    }
  }
  return std::nullopt;
}

Json mark_apps(const Json& apps, const std::optional<Json>& frontmost) {
  Json kept = Json::array();
  if (!apps.is_array()) {
    return kept;
  }
  for (const Json& app : apps) {
    const Json* presentation = object_field(app, "presentation");
    if (presentation != nullptr && presentation->is_string() &&
        presentation->get_ref<const std::string&>() == "background") {
      continue;
    }
    Json entry = app;
    if (entry.is_object()) {
      const Json* pid = json_map_get(app, "pid");
      const bool front = pid == nullptr ? !frontmost
                                        : frontmost && pid->is_number() && frontmost->is_number() &&
                                              pid->get<double>() == frontmost->get<double>();
      entry["frontmost"] = front;
    }
    kept.push_back(std::move(entry));
  }
  return kept;
}

asio::awaitable<EngineResult> list_apps(SharedDesktopHelper helper, std::string, Json,
                                        CancellationToken cancel) {
  std::vector<std::string> command{"list-apps"};
  const Envelope reply = co_await run_helper_plain(helper->runner, std::move(command), cancel);
  if (!is_truthy(reply.ok)) {
    co_return helper_error_outcome(reply.error);
  }
  const Json* listed = object_field(reply.data, "apps");
  const Json apps = listed != nullptr && listed->is_array() ? *listed : Json::array();

  // The frontmost app only marks the list: a window list that fails marks none.
  const WindowListHint no_hint = NoHint{};
  auto windows = co_await list_app_windows(no_hint, helper->runner, std::move(cancel));
  const std::optional<Json> frontmost = windows ? frontmost_pid(*windows) : std::nullopt;

  Json kept = mark_apps(apps, frontmost);
  std::string text;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) {
      text += ", ";
    }
    text += js_text(object_field(kept[i], "name"));
  }
  EngineOutcome outcome;
  outcome.text = std::move(text);
  outcome.structured = Json{{"apps", std::move(kept)}};
  co_return outcome;
}

asio::awaitable<EngineResult> list_windows(SharedDesktopHelper helper, std::string, Json arguments,
                                           CancellationToken cancel) {
  const Json* app = json_map_get(arguments, "app");
  AppNameOrPid hint;
  if (app != nullptr && app->is_string()) {
    hint.name = app->get<std::string>();
    // The name reaches the helper when the plain listing fails and is retried for that app.
    if (std::optional<EngineOutcome> refusal = leading_dash_refusal("an app name", *hint.name)) {
      co_return std::move(*refusal);
    }
  }
  if (const Json* pid = json_map_get(arguments, "pid"); pid != nullptr) {
    hint.pid = *pid;
  }
  const WindowListHint app_hint = hint;
  auto windows = co_await list_app_windows(app_hint, helper->runner, std::move(cancel));
  if (!windows) {
    co_return helper_error_outcome(windows.error().error);
  }
  std::optional<std::string> filter;
  if (is_truthy(app)) {
    filter = unicode_lower(js_text(*app));
  }
  std::vector<Json> entries = parse_window_list(*windows, arguments, filter);
  std::vector<std::string> lines;
  for (const Json& entry : entries) {
    // An open popup is told by what it is and which window it stands over.
    const Json* popup = object_field(entry, "popup");
    std::string title = js_text(object_field(entry, "title"));
    if (popup != nullptr) {
      title = "open " + js_text(*popup);
      if (const Json* owner = object_field(entry, "owner_window_id"); owner != nullptr) {
        title += " over window " + js_text(*owner);
      }
    }
    lines.push_back(fmt::format(
        "{}: {} (pid {}, window {})", js_text(object_field(entry, "app_name")), title,
        js_text(object_field(entry, "pid")), js_text(object_field(entry, "window_id"))));
  }
  EngineOutcome outcome;
  outcome.text = join_lines(lines);
  outcome.structured = Json{{"windows", Json(std::move(entries))}};
  co_return outcome;
}

asio::awaitable<EngineResult> get_screen_size(SharedDesktopHelper helper, std::string, Json,
                                              CancellationToken cancel) {
  DisplayAnswer display = co_await list_displays(helper->runner, std::move(cancel));
  if (!is_truthy(display.reply.ok)) {
    co_return helper_error_outcome(display.reply.error);
  }
  EngineOutcome outcome;
  // A display without readable bounds has no size to tell, the same as no display.
  if (!display.found || !display.bounds) {
    outcome.text = "undefinedxundefined";
    outcome.structured = Json::object();
    co_return outcome;
  }
  const double width = display.bounds->width;
  const double height = display.bounds->height;
  outcome.text = fmt::format("{}x{}", js_number_text(width), js_number_text(height));
  outcome.structured = Json{{"width", finite_or_null(width)}, {"height", finite_or_null(height)}};
  co_return outcome;
}

}  // namespace nrv::desktop_detail
