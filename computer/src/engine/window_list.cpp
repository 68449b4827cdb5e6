/*
 * Turns the helper's window list into records and listing entries. list_app_windows runs the
 * helper's list-windows command. Only when that fails does it get a single app's name from
 * retry_name and list again, narrowed to that app. Each item becomes a record through read_window.
 * parse_window_list filters the records and builds each entry with window_entry, whose window_id
 * comes from window_id_number. resolve_point maps picture coordinates onto the screen using frames
 * kept in the helper's tables under their mutex.
 */
#include "engine/window_list.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

// At -O2 GCC 12 sees a "potential null pointer dereference" inside Asio's io_context executor
// (the executor's context pointer, never null there); it is Asio's code, not ours.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <boost/asio/use_awaitable.hpp>

#include "engine/desktop_apps.hpp"
#include "nrv/base/js.hpp"
#include "nrv/computer/helper_calls.hpp"
#include "nrv/computer/unicode_text.hpp"

namespace nrv::desktop_detail {

namespace asio = boost::asio;

namespace {

// An absent key and a JSON null both give nothing, so a null never reaches a record.
std::optional<Json> present(const Json& object, std::string_view key) {
  const Json* value = json_map_get(object, key);
  if (value == nullptr || value->is_null()) {
    return std::nullopt;
  }
  return *value;
}

WindowRecord read_window(const Json& item) {
  WindowRecord record;
  // Set before the type check, so a non-object item gets the same id as an object that lacks "id".
  record.id = "undefined";
  if (!item.is_object()) {
    return record;
  }
  record.bounds = read_rect(json_map_get(item, "bounds"));
  record.id = text_or_default(json_map_get(item, "id"), "undefined");
  record.pid = present(item, "pid");
  record.app_name = present(item, "app_name");
  record.title = present(item, "title");
  const Json* visible = json_map_get(item, "visible");
  // Only a JSON true counts here, unlike is_focused and splash, which accept any truthy value.
  record.visible = visible != nullptr && visible->is_boolean() && visible->get<bool>();
  record.is_focused = is_truthy(json_map_get(item, "is_focused"));
  record.splash = is_truthy(json_map_get(item, "splash"));
  if (const Json* popup = json_map_get(item, "popup"); popup != nullptr && popup->is_string()) {
    record.popup = popup->get<std::string>();
  }
  if (const Json* owner = json_map_get(item, "owner"); owner != nullptr && owner->is_string()) {
    record.owner = owner->get<std::string>();
  }
  if (const Json* category = json_map_get(item, "app_category");
      category != nullptr && category->is_string()) {
    record.app_category = category->get<std::string>();
  }
  if (const Json* others = json_map_get(item, "app_other_names");
      others != nullptr && others->is_array()) {
    for (const Json& other : *others) {
      if (other.is_string()) {
        record.other_app_names.push_back(other.get<std::string>());
      }
    }
  }
  return record;
}

std::vector<std::string> list_command(const std::optional<std::string>& app) {
  std::vector<std::string> arguments{"list-windows"};
  if (app) {
    arguments.push_back("--app");
    arguments.push_back(*app);
  }
  arguments.push_back("--timeout-ms");
  arguments.push_back(std::string(kWindowListTimeoutArgument));
  return arguments;
}

// The app a failed listing retries with; the pid hints look their app up first.
asio::awaitable<std::optional<std::string>> retry_name(WindowListHint hint,
                                                       SharedHelperRunner runner,
                                                       CancellationToken cancel) {
  std::optional<std::string> name;
  std::optional<Json> pid;
  // A name in the hint wins; an AppNameOrPid uses its pid only when it has no name, and NoHint
  // gives neither.
  if (const AppName* app = std::get_if<AppName>(&hint); app != nullptr) {
    name = app->name;
  } else if (const AppPid* by_pid = std::get_if<AppPid>(&hint); by_pid != nullptr) {
    pid = by_pid->pid;
  } else if (const AppNameOrPid* either = std::get_if<AppNameOrPid>(&hint); either != nullptr) {
    name = either->name;
    if (!name) {
      pid = either->pid;
    }
  }
  // Asks the helper only for a numeric pid.
  std::optional<std::string> found =
      co_await list_running_apps(std::move(pid), std::move(runner), std::move(cancel));
  // The looked-up name is used only when the hint gave none; an empty name from either source
  // counts as none, so no retry is made.
  if (!name) {
    name = std::move(found);
  }
  if (name && name->empty()) {
    name.reset();
  }
  co_return name;
}

}  // namespace

std::optional<ScreenRect> read_rect(const Json* value) {
  if (value == nullptr || !value->is_object()) {
    return std::nullopt;
  }
  double parts[4];
  const char* keys[] = {"x", "y", "width", "height"};
  for (std::size_t i = 0; i < 4; ++i) {
    const Json* part = json_map_get(*value, keys[i]);
    // A single missing or non-numeric part rejects the whole rectangle; no part gets a default.
    if (part == nullptr || !part->is_number()) {
      return std::nullopt;
    }
    parts[i] = part->get<double>();
  }
  return ScreenRect{parts[0], parts[1], parts[2], parts[3]};
}

std::vector<WindowRecord> parse_helper_window_list(const Json& data) {
  std::vector<WindowRecord> records;
  if (!data.is_array()) {
    return records;
  }
  records.reserve(data.size());
  for (const Json& item : data) {
    records.push_back(read_window(item));
  }
  return records;
}

asio::awaitable<std::expected<std::vector<WindowRecord>, Envelope>> list_app_windows(
    WindowListHint hint, SharedHelperRunner runner, CancellationToken cancel) {
  std::vector<std::string> plain = list_command(std::nullopt);
  Envelope first = co_await run_helper_plain(runner, std::move(plain), cancel);
  if (is_truthy(first.ok)) {
    co_return parse_helper_window_list(first.data);
  }
  // A retry happens only after the plain listing fails, and only with a non-empty app name.
  const std::optional<std::string> name = co_await retry_name(std::move(hint), runner, cancel);
  if (!name) {
    co_return std::unexpected(std::move(first));
  }
  std::vector<std::string> narrowed = list_command(name);
  Envelope second = co_await run_helper_plain(runner, std::move(narrowed), cancel);
  if (is_truthy(second.ok)) {
    co_return parse_helper_window_list(second.data);
  }
  // When both listings fail, the plain listing's reply is returned, not the narrowed one.
  co_return std::unexpected(std::move(first));
}

std::vector<Json> parse_window_list(const std::vector<WindowRecord>& windows, const Json& arguments,
                                    const std::optional<std::string>& app_filter) {
  const bool on_screen_only = is_truthy(json_map_get(arguments, "on_screen_only"));
  const Json* pid_filter = json_map_get(arguments, "pid");
  const std::size_t count = windows.size();
  std::vector<Json> entries;
  for (std::size_t i = 0; i < count; ++i) {
    const WindowRecord& window = windows[i];
    if (on_screen_only && !window.visible) {
      continue;
    }
    if (pid_filter != nullptr) {
      // A pid filter that is not a number drops every window, and so does a window without a
      // numeric pid; the two numbers are compared as doubles.
      if (!pid_filter->is_number() || !window.pid || !window.pid->is_number() ||
          pid_filter->get<double>() != window.pid->get<double>()) {
        continue;
      }
    }
    if (app_filter && !app_named(window, *app_filter)) {
      continue;
    }
    Json entry = window_entry(window);
    entry["is_on_screen"] = window.visible;
    entry["layer"] = 0;
    // count is the number of records before filtering; z_index counts down from it in list order,
    // and the focused window gets count + 1: with three windows and the second focused, the values
    // are 3, 4 and 1.
    entry["z_index"] = window.is_focused ? count + 1 : count - i;
    entries.push_back(std::move(entry));
  }
  return entries;
}

bool app_named(const WindowRecord& window, std::string_view lower_name) {
  // A window with no app name is compared as the text "undefined".
  const std::string name = window.app_name ? js_text(*window.app_name) : "undefined";
  if (unicode_lower(name) == lower_name) {
    return true;
  }
  return std::any_of(window.other_app_names.begin(), window.other_app_names.end(),
                     [&](const std::string& other) { return unicode_lower(other) == lower_name; });
}

Json window_entry(const WindowRecord& window) {
  Json entry = Json::object();
  if (window.pid) {
    entry["pid"] = *window.pid;
  }
  entry["window_id"] = window_id_number(window.id);
  if (window.app_name) {
    entry["app_name"] = *window.app_name;
  }
  if (!window.app_category.empty()) {
    entry["app_category"] = window.app_category;
  }
  if (window.title) {
    entry["title"] = *window.title;
  }
  if (!window.popup.empty()) {
    entry["popup"] = window.popup;
    // owner_window_id is written only for a popup; an owner on a plain window is left out.
    if (!window.owner.empty()) {
      entry["owner_window_id"] = window_id_number(window.owner);
    }
  }
  return entry;
}

std::string window_line_title(const WindowRecord& window) {
  if (window.popup.empty()) {
    return window.title ? js_text(*window.title) : std::string();
  }
  std::string line = "open " + window.popup;
  if (!window.owner.empty()) {
    line += " over window " + js_text(window_id_number(window.owner));
  }
  return line;
}

Json window_id_number(std::string_view id) {
  std::size_t start = id.size();
  // Only the trailing digits count: "win-0042" gives 42, and "12ab" ends in a letter and gives
  // null.
  while (start > 0 && id[start - 1] >= '0' && id[start - 1] <= '9') {
    --start;
  }
  if (start == id.size()) {
    return nullptr;
  }
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (std::size_t i = start; i < id.size(); ++i) {
    const auto digit = static_cast<std::uint64_t>(id[i] - '0');
    // The check runs before the multiply, so value * 10 + digit never wraps: 18446744073709551615
    // still fits, and one more gives null.
    if (value > (kMax - digit) / 10) {
      return nullptr;
    }
    value = value * 10 + digit;
  }
  return value;
}

std::pair<double, double> resolve_point(DesktopHelper& helper, const Json& arguments) {
  std::string key(kScreenFrame);
  // The window's frame is looked up under "w-" and its id text; when it is missing, the screen's
  // frame is used, and when that is missing too, a default-constructed PictureFrame.
  if (const Json* window = json_map_get(arguments, "window_id"); window != nullptr) {
    key = "w-" + js_text(*window);
  }
  const double x = script_number(json_map_get(arguments, "x"));
  const double y = script_number(json_map_get(arguments, "y"));
  std::lock_guard lock(helper.tables_mutex);
  const auto& frames = helper.tables.picture_frames;
  auto frame = frames.find(key);
  if (frame == frames.end()) {
    frame = frames.find(kScreenFrame);
  }
  const PictureFrame used = frame == frames.end() ? PictureFrame{} : frame->second;
  // Adding 0.5 before flooring rounds halves upward: origin 100, scale 2 and x 10.25 give 120.5,
  // which becomes 121.
  return {std::floor(used.origin_x + x * used.scale + 0.5),
          std::floor(used.origin_y + y * used.scale + 0.5)};
}

}  // namespace nrv::desktop_detail
