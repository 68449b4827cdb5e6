/*
 * Launches or activates an app through the helper and reports the process and window that came up.
 * launch_app takes the display name from bundle_id before name and refuses a name with a leading
 * dash. It then gets the helper's argument from app_to_launch: on win32 the executable found by a
 * lookup on the blocking pool, on linux the name after a check, elsewhere the display name as
 * given. After a successful headed launch, a reply window with an id is the answer. Otherwise the
 * app's windows are listed and launched_window picks one by pid or by app name.
 */
#include "engine/desktop_launch.hpp"

#include <exception>
#include <expected>
#include <utility>

// At -O2 GCC 12 sees a "potential null pointer dereference" inside Asio's io_context executor
// (the executor's context pointer, never null there); it is Asio's code, not ours.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "engine/app_lookup.hpp"
#include "engine/leading_dash.hpp"
#include "nrv/base/js.hpp"
#include "nrv/computer/blocking_work.hpp"
#include "nrv/computer/helper_calls.hpp"
#include "nrv/computer/unicode_text.hpp"

namespace nrv::desktop_detail {

namespace asio = boost::asio;

namespace {

// Builds an outcome flagged as an error that carries the given text; every refusal in this file
// goes through it.
EngineOutcome error_outcome(std::string text) {
  EngineOutcome outcome;
  outcome.text = std::move(text);
  outcome.is_error = true;
  return outcome;
}

// A text argument where null is the empty text.
std::string text_or_empty(const Json& value) {
  // Only a JSON null maps to empty text; any other value, even a number, goes through js_text, so
  // a launch with neither argument reads "Opened ."
  return value.is_null() ? std::string() : js_text(value);
}

// The app the helper is asked to launch, or the outcome that refuses it.
asio::awaitable<std::expected<std::string, EngineOutcome>> app_to_launch(Platform platform,
                                                                         std::string display_name,
                                                                         const Json& arguments,
                                                                         AppPathResolver resolver) {
  // Off win32 no lookup happens: the display name itself is launched, and only on linux is it
  // checked first.
  if (platform != Platform::Win32) {
    // A path, a quote or a control character has no business in an app name here either.
    if (platform == Platform::Linux && refused_app_name(trim_unicode(display_name))) {
      // The check runs on the trimmed name, but a name that passes is returned untrimmed at the
      // next step.
      co_return std::unexpected(error_outcome(std::string(kAppPathRefusal)));
    }
    co_return display_name;
  }
  // The lookup prefers name over bundle_id, the reverse of the display name's order in launch_app;
  // with neither, the lookup gets empty text.
  const Json* name = json_map_get(arguments, "name");
  const Json* bundle = json_map_get(arguments, "bundle_id");
  std::string lookup_name = name != nullptr     ? js_text(*name)
                            : bundle != nullptr ? js_text(*bundle)
                                                : std::string();
  std::expected<std::string, std::string> executable;
  try {
    // The name and resolver are moved into the lambda, so the pool thread works on its own copies
    // rather than on the coroutine's locals.
    auto lookup = [name = std::move(lookup_name), resolver = std::move(resolver)] {
      return resolve_app_executable(name, resolver);
    };
    executable = co_await run_blocking(std::move(lookup));
  } catch (const std::exception&) {
    co_return std::unexpected(error_outcome("Couldn't look that app up."));
  }
  if (!executable) {
    // The resolver's own error text is what the agent reads.
    co_return std::unexpected(error_outcome(std::move(executable.error())));
  }
  co_return std::move(*executable);
}

// The structured answer starts as an empty object and gains "pid" only when the launch reply held
// a numeric one.
Json launched_answer(const std::optional<Json>& pid) {
  Json structured = Json::object();
  if (pid) {
    structured["pid"] = *pid;
  }
  return structured;
}

}  // namespace

// Pids are compared as doubles, and the display name is lowered once, outside the loop.
const WindowRecord* launched_window(const std::vector<WindowRecord>& windows,
                                    const std::optional<Json>& pid,
                                    const std::string& display_name) {
  const std::string wanted = unicode_lower(display_name);
  for (const WindowRecord& window : windows) {
    // A splash screen closes once its app is up, and an open popup stands over its app's window:
    // neither is the app's window.
    if (!window.visible || window.splash || !window.popup.empty()) {
      continue;
    }
    // With a pid the name is never consulted, so a window whose pid is missing or not a number is
    // skipped even when its app matches.
    if (pid) {
      if (window.pid && window.pid->is_number() &&
          window.pid->get<double>() == pid->get<double>()) {
        return &window;
      }
    } else {
      if (app_named(window, wanted)) {
        return &window;
      }
    }
  }
  return nullptr;
}

asio::awaitable<EngineResult> launch_app(SharedDesktopHelper helper, std::string, Json arguments,
                                         CancellationToken cancel) {
  const Json* bundle = json_map_get(arguments, "bundle_id");
  const Json* name = json_map_get(arguments, "name");
  const std::string display_name = bundle != nullptr ? text_or_empty(*bundle)
                                   : name != nullptr ? text_or_empty(*name)
                                                     : std::string();
  // The name may also narrow the window list after the launch.
  if (name != nullptr && name->is_string()) {
    // Only a string name is checked here; a bundle_id, and the win32 executable, are caught by the
    // check on the resolved app below.
    if (std::optional<EngineOutcome> refusal =
            leading_dash_refusal("an app name", name->get_ref<const std::string&>())) {
      co_return std::move(*refusal);
    }
  }
  std::expected<std::string, EngineOutcome> app =
      co_await app_to_launch(helper->platform, display_name, arguments, helper->app_paths);
  if (!app) {
    co_return std::move(app.error());
  }
  // This second check covers the exact text the helper receives, which on win32 is the looked-up
  // executable rather than the name.
  if (std::optional<EngineOutcome> refusal = leading_dash_refusal("an app name", *app)) {
    co_return std::move(*refusal);
  }

  std::vector<std::string> command{"--headed", "launch", *app, "--activate"};
  HelperRunOptions options;
  // The launch runs under the helper's launch_limit timing rather than the plain call used
  // elsewhere.
  options.timeout = helper->timings.launch_limit;
  options.cancel = cancel;
  const Envelope reply =
      co_await helper->runner->run_helper(std::move(command), std::move(options));
  if (!is_truthy(reply.ok)) {
    co_return helper_error_outcome(reply.error);
  }

  const Json* reply_pid = json_map_get(reply.data, "pid");
  std::optional<Json> pid;
  // A pid that is not a number is dropped, so launched_window later matches by name instead.
  if (reply_pid != nullptr && reply_pid->is_number()) {
    pid = *reply_pid;
  }
  const std::string opened = fmt::format("Opened {}.", display_name);
  Json structured = launched_answer(pid);
  const Json* window = json_map_get(reply.data, "window");
  const Json* window_id = window != nullptr ? json_map_get(*window, "id") : nullptr;
  // A truthy window id in the reply settles the answer without listing windows; the title is
  // copied as the reply gave it.
  if (is_truthy(window_id)) {
    structured["window_id"] = window_id_number(js_text(*window_id));
    if (const Json* title = json_map_get(*window, "title"); title != nullptr) {
      structured["title"] = *title;
    }
    EngineOutcome outcome;
    outcome.text = opened;
    outcome.structured = std::move(structured);
    co_return outcome;
  }

  // The listing hint prefers the app name the helper reported, then a string name argument; with
  // neither, the hint's name stays unset.
  AppName hint;
  if (const Json* app_name = json_map_get(reply.data, "app");
      app_name != nullptr && app_name->is_string()) {
    hint.name = app_name->get<std::string>();
  } else if (name != nullptr && name->is_string()) {
    hint.name = name->get<std::string>();
  }
  const WindowListHint app_hint = hint;
  auto windows = co_await list_app_windows(app_hint, helper->runner, std::move(cancel));
  EngineOutcome outcome;
  // A failed listing does not undo the launch: the outcome is not an error, it keeps the pid, and
  // it tells the agent to ask again.
  if (!windows) {
    outcome.text = fmt::format(
        "Opened {}. Its window couldn't be listed just now ({}): ask for the windows again in a "
        "moment.",
        display_name, failure_reason(windows.error().error, helper->platform));
    outcome.structured = std::move(structured);
    co_return outcome;
  }
  // When no window matches, the answer carries only the pid, if any, and the plain "Opened" text.
  if (const WindowRecord* found = launched_window(*windows, pid, display_name)) {
    structured["window_id"] = window_id_number(found->id);
    if (found->title) {
      structured["title"] = *found->title;
    }
  }
  outcome.text = opened;
  outcome.structured = std::move(structured);
  co_return outcome;
}

}  // namespace nrv::desktop_detail
