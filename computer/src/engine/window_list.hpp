#pragma once

// The helper's window list: its records, the retry narrowed to one app when the plain listing
// fails, the entries of a window listing, the number the agent names a window by, and the screen
// point of a point given in picture coordinates.

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/desktop_helper.hpp"
#include "nrv/base/json.hpp"
#include "nrv/computer/cancellation.hpp"
#include "nrv/computer/helper_reply.hpp"
#include "nrv/computer/helper_runner.hpp"

namespace nrv::desktop_detail {

// How long the helper may take to gather the windows, in milliseconds, as its argument says.
inline constexpr std::string_view kWindowListTimeoutArgument = "10000";

// A rectangle in screen units.
struct ScreenRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const ScreenRect&) const = default;
};

// An object whose "x", "y", "width" and "height" are all numbers; nothing otherwise.
std::optional<ScreenRect> read_rect(const Json* value);

struct WindowRecord {
  std::optional<ScreenRect> bounds;
  std::string id;                // "id" as a script writes it; "undefined" when absent
  std::optional<Json> pid;       // null counts as absent
  std::optional<Json> app_name;  // null counts as absent
  std::optional<Json> title;     // null counts as absent
  bool visible = false;          // only "visible" exactly true
  bool is_focused = false;       // "is_focused" judged by truthiness
  bool splash = false;           // "splash" judged by truthiness: a splash screen, gone soon
  // An app's open popup ("menu", "list", "popup"): it stands over the app's window, never holds
  // the focus and is never the window an app is found or worked by. Empty for a window.
  std::string popup;
  std::string owner;  // the helper id of the window it stands over; empty when not said
  // What kind of app its desktop entry makes it ("terminal", "settings"); empty when none says.
  std::string app_category;
  // Names the app also answers to in filters (what it was called before its entry was known).
  std::vector<std::string> other_app_names;
};

// Whether the window's app goes by `lower_name` (already lower-cased): its name or another.
bool app_named(const WindowRecord& window, std::string_view lower_name);

// One record per item of an array; anything else is the empty list.
std::vector<WindowRecord> parse_helper_window_list(const Json& data);

// How a failed plain listing may be narrowed to one app: by a name, or by the name the running
// apps give a process id (only a JSON number names one).
struct NoHint {};
struct AppName {
  std::optional<std::string> name;
};
struct AppPid {
  std::optional<Json> pid;
};
struct AppNameOrPid {
  std::optional<std::string> name;  // used when present, else the pid's app
  std::optional<Json> pid;
};
using WindowListHint = std::variant<NoHint, AppName, AppPid, AppNameOrPid>;

// The windows, or the first failed reply when the plain listing and its retry both failed.
boost::asio::awaitable<std::expected<std::vector<WindowRecord>, Envelope>> list_app_windows(
    WindowListHint hint, SharedHelperRunner runner, CancellationToken cancel);

// The entries of a window listing, filtered by the call's `on_screen_only` and `pid` and by
// an app filter text (already lower-cased).
std::vector<Json> parse_window_list(const std::vector<WindowRecord>& windows, const Json& arguments,
                                    const std::optional<std::string>& app_filter);

// The digits at the end of a helper window id as a number; null without digits or past 64 bits.
Json window_id_number(std::string_view id);

// What a listing says of one window: its "window_id", and its "pid", "app_name", "app_category"
// and "title" when the helper gave them; of an open popup, its kind ("popup") and the window it
// stands over
// ("owner_window_id").
Json window_entry(const WindowRecord& window);

// How a listing's line names a window: its title, or what an open popup is ("open menu over
// window 42").
std::string window_line_title(const WindowRecord& window);

// The screen point of the call's `x` and `y`, read in the frame of its `window_id` (or of the
// screen); NaN stays NaN.
std::pair<double, double> resolve_point(DesktopHelper& helper, const Json& arguments);

}  // namespace nrv::desktop_detail
