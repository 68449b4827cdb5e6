#pragma once

// The control that has the keyboard focus: the search for it (the window that should hold the
// focus, then the one focused control in it), and its identity record, whose compact JSON text
// is the fingerprint that typing compares before it types into the focus.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/desktop_tools.hpp"
#include "nrv/base/json.hpp"
#include "nrv/computer/cancellation.hpp"

namespace nrv::desktop_detail {

// The one failure text of the search; callers decide what the agent sees.
inline constexpr std::string_view kFocusUnreadable =
    "This computer couldn't read which field has focus.";

struct FocusedElement {
  std::string window_id;  // the helper's id of the chosen window
  std::string app_name;
  std::string title;
  std::optional<Json> pid;
  std::optional<std::string> bundle_id;
  std::string role;
  std::string name;
  std::string description;
  std::string ref_id;  // the helper's reference, empty when it gave none
  std::optional<Json> field_type;
  std::optional<Json> native_id;
  std::optional<Json> bounds;
  std::vector<std::string> states;
  // The question of the dialog the control lies in (absent outside a dialog) and, for a text
  // field there, the dialog's default button, which Enter presses. Not part of the identity:
  // what the guard judges, not what says the focus stayed.
  std::optional<std::string> dialog;
  std::optional<std::string> default_button;
  // What kind of app the window's desktop entry makes it ("terminal", "settings"); empty when
  // none says. Not part of the identity either.
  std::string app_category;
};

// The search, with the call's `pid` and `window_id` as hints.
boost::asio::awaitable<std::expected<FocusedElement, std::string>> find_focused_element(
    const Json& arguments, SharedDesktopHelper helper, CancellationToken cancel);

// {"focused": {...}, "window": {...}}, every absent value null.
Json focused_identity(const FocusedElement& element);
// The compact JSON text of the identity record (keys sorted at every level).
std::string focus_fingerprint(const FocusedElement& element);
// The identity record with "fingerprint" added.
Json identity_with_fingerprint(const FocusedElement& element);

// get_focus_roles: the roles of the controls that claim the keyboard focus in the window that
// should hold it (the call's `pid` and `window_id` as hints), {"roles": [...]}, at most
// kFocusRolesLimit; a Qt app can leave the focus mark on a tab beside the control that has it.
// The guard asks it of a key step that does not type; the agent has no such tool.
inline constexpr int kFocusRolesLimit = 5;
boost::asio::awaitable<EngineResult> get_focus_roles(SharedDesktopHelper helper, std::string tool,
                                                     Json arguments, CancellationToken cancel);

// get_element_at_point: the element that shows at the call's `x` and `y` (read as a click reads
// them), {"element": {"role", "name"} or null}. The guard asks it of a middle click by point, which
// pastes there; the agent has no such tool.
boost::asio::awaitable<EngineResult> get_element_at_point(SharedDesktopHelper helper,
                                                          std::string tool, Json arguments,
                                                          CancellationToken cancel);

// get_focused_element.
boost::asio::awaitable<EngineResult> get_focused_element(SharedDesktopHelper helper,
                                                         std::string tool, Json arguments,
                                                         CancellationToken cancel);

}  // namespace nrv::desktop_detail
