/*
 * Finds the control that holds the keyboard focus. It lists the app's windows, picks the window by
 * the call's hints, and asks the helper for its focused controls. Exactly one match is accepted,
 * or a resolved pair such as a sheet beside its input line. The match is read into a
 * FocusedElement, and the bundle id is then looked up. The element's identity is written as JSON
 * whose text serves as its fingerprint, and three handlers answer the focus-roles,
 * element-at-point and focused-element calls from helper "find" and "element-at" answers.
 */
#include "engine/focused_element.hpp"

#include <cmath>
#include <utility>

// At -O2 GCC 12 sees a "potential null pointer dereference" inside Asio's io_context executor
// (the executor's context pointer, never null there); it is Asio's code, not ours.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "engine/desktop_apps.hpp"
#include "engine/window_list.hpp"
#include "nrv/base/js.hpp"
#include "nrv/computer/helper_calls.hpp"

namespace nrv::desktop_detail {

namespace asio = boost::asio;

namespace {

using FocusSearch = std::expected<FocusedElement, std::string>;

std::unexpected<std::string> unreadable() { return std::unexpected(std::string(kFocusUnreadable)); }

// A member written as text; absent and null are the empty text.
std::string member_text(const Json& object, std::string_view key) {
  const Json* value = json_map_get(object, key);
  return value == nullptr || value->is_null() ? std::string() : js_text(*value);
}

// A present null gives a JSON null, which differs from an absent member (nothing).
std::optional<Json> member(const Json& object, std::string_view key) {
  const Json* value = json_map_get(object, key);
  return value == nullptr ? std::nullopt : std::optional<Json>(*value);
}

// Both are compared as doubles, so 42 and 42.0 match; a non-number never matches.
bool same_number(const Json& a, const Json& b) {
  return a.is_number() && b.is_number() && a.get<double>() == b.get<double>();
}

// The window that should hold the focus, by the call's hints; nothing when they name none.
const WindowRecord* choose_window(const std::vector<WindowRecord>& windows, const Json& arguments) {
  // A window_id hint wins outright: 7 looks for "w-7", and if no such window exists the result is
  // nothing, without trying the pid or the focused window.
  if (const Json* window_id = json_map_get(arguments, "window_id"); window_id != nullptr) {
    const std::string wanted = "w-" + js_text(*window_id);
    for (const WindowRecord& window : windows) {
      if (window.id == wanted) {
        return &window;
      }
    }
    return nullptr;
  }
  // A pid that is not a number is ignored, and the focused window is used.
  if (const Json* pid = json_map_get(arguments, "pid"); pid != nullptr && pid->is_number()) {
    std::vector<const WindowRecord*> candidates;
    for (const WindowRecord& window : windows) {
      // An open popup of the app never holds the focus: its window does.
      if (window.pid && same_number(*window.pid, *pid) && window.popup.empty()) {
        candidates.push_back(&window);
      }
    }
    // Among the pid's windows the focused one is preferred; otherwise a lone window is taken, and
    // two or more unfocused windows give nothing.
    for (const WindowRecord* candidate : candidates) {
      if (candidate->is_focused) {
        return candidate;
      }
    }
    return candidates.size() == 1 ? candidates.front() : nullptr;
  }
  for (const WindowRecord& window : windows) {
    if (window.is_focused) {
      return &window;
    }
  }
  return nullptr;
}

bool match_has_state(const Json& match, std::string_view state) {
  const Json* states = json_map_get(match, "states");
  return states != nullptr && states->is_array() &&
         std::any_of(states->begin(), states->end(), [&](const Json& item) {
           return item.is_string() && item.get_ref<const std::string&>() == state;
         });
}

bool match_role_is(const Json& match, std::string_view role) {
  const Json* value = json_map_get(match, "role");
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == role;
}

// A spreadsheet's sheet (a table that manages its cells) sends the keys it gets to its selected
// cell, and LibreOffice's input line, a paragraph that shows that cell's text, claims the focus
// beside it: what is typed goes into the cell either way, so the sheet is the focused control.
// A cell being edited and the input line mirroring it: the edit line is.
const Json* focused_sheet(const Json& first, const Json& second) {
  // A sheet is a table with the "manages-descendants" state; the pair is accepted in either order,
  // as long as the other match is a paragraph.
  const auto sheet = [](const Json& match) {
    return match_role_is(match, "table") && match_has_state(match, "manages-descendants");
  };
  if (sheet(first) && match_role_is(second, "paragraph")) {
    return &first;
  }
  if (sheet(second) && match_role_is(first, "paragraph")) {
    return &second;
  }
  // While a cell is being edited, its edit line and the input line both claim the focus, as
  // editable paragraphs holding the same text: the keys go to that cell's edit either way.
  const auto edit_line = [](const Json& match) {
    return match_role_is(match, "paragraph") && match_has_state(match, "editable");
  };
  // The names are compared as written text, absent and null both reading as empty.
  if (edit_line(first) && edit_line(second) &&
      member_text(first, "name") == member_text(second, "name")) {
    return &first;
  }
  return nullptr;
}

// The one focused control of a "find" answer; nothing when the answer is cut short or does not
// name exactly one (a sheet beside its input line aside).
const Json* single_match(const Envelope& reply) {
  // A failed answer counts as no match.
  if (!is_truthy(reply.ok)) {
    return nullptr;
  }
  if (reply.data.is_object()) {
    const Json* truncated = json_map_get(reply.data, "truncated");
    if (truncated != nullptr && truncated->is_boolean() && truncated->get<bool>()) {
      return nullptr;
    }
  }
  const Json* matches = reply.data.is_object() ? json_map_get(reply.data, "matches") : nullptr;
  if (matches == nullptr || !matches->is_array()) {
    return nullptr;
  }
  // Two matches are accepted only as one of the pairs focused_sheet knows; any other pair gives
  // nothing.
  if (matches->size() == 2) {
    return focused_sheet((*matches)[0], (*matches)[1]);
  }
  if (matches->size() != 1) {
    return nullptr;
  }
  return &(*matches)[0];
}

// The window's fields are filled before the match is checked, so a non-object match still yields
// an element that names its window.
FocusedElement read_match(const WindowRecord& window, const Json& match) {
  FocusedElement element;
  element.window_id = window.id;
  element.app_name = window.app_name ? js_text(*window.app_name) : std::string();
  element.title = window.title ? js_text(*window.title) : std::string();
  element.pid = window.pid;
  element.app_category = window.app_category;
  if (!match.is_object()) {
    return element;
  }
  element.role = member_text(match, "role");
  element.name = member_text(match, "name");
  element.description = member_text(match, "description");
  element.ref_id = member_text(match, "ref_id");
  // "type" decides whenever the helper sent it, null included.
  element.field_type =
      json_map_get(match, "type") != nullptr ? member(match, "type") : member(match, "subrole");
  element.native_id = member(match, "native_id");
  element.bounds = member(match, "bounds");
  if (const Json* states = json_map_get(match, "states"); states != nullptr && states->is_array()) {
    for (const Json& state : *states) {
      if (state.is_string()) {
        element.states.push_back(state.get<std::string>());
      }
    }
  }
  if (const Json* dialog = json_map_get(match, "dialog");
      dialog != nullptr && dialog->is_string()) {
    element.dialog = dialog->get<std::string>();
  }
  // An empty default button is left unset, while a dialog text is kept even when empty.
  if (const Json* button = json_map_get(match, "default_button");
      button != nullptr && button->is_string() && !button->get_ref<const std::string&>().empty()) {
    element.default_button = button->get<std::string>();
  }
  return element;
}

// The bundle id the helper lists for the app of `pid`; a failed listing is no failure. Nothing,
// without asking the helper, when the window's pid is not a number.
asio::awaitable<std::optional<std::string>> bundle_lookup(std::optional<Json> pid,
                                                          SharedHelperRunner runner,
                                                          CancellationToken cancel) {
  const std::optional<Json> app =
      co_await find_listed_app(std::move(pid), std::move(runner), std::move(cancel));
  if (!app) {
    co_return std::nullopt;
  }
  const Json* bundle = json_map_get(*app, "bundle_id");
  if (bundle != nullptr && bundle->is_string() && !bundle->get_ref<const std::string&>().empty()) {
    co_return bundle->get<std::string>();
  }
  co_return std::nullopt;
}

Json or_null(const std::optional<Json>& value) { return value ? *value : Json(nullptr); }

}  // namespace

// The pid argument, number or not, becomes the listing hint.
asio::awaitable<FocusSearch> find_focused_element(const Json& arguments, SharedDesktopHelper helper,
                                                  CancellationToken cancel) {
  const Json* pid_argument = json_map_get(arguments, "pid");
  AppPid by_pid;
  if (pid_argument != nullptr) {
    by_pid.pid = *pid_argument;
  }
  const WindowListHint hint = by_pid;
  auto windows = co_await list_app_windows(hint, helper->runner, cancel);
  if (!windows) {
    co_return unreadable();
  }
  const WindowRecord* chosen = choose_window(*windows, arguments);
  // A chosen window without an id cannot be named to "find", so the focus counts as unreadable.
  if (chosen == nullptr || chosen->id.empty()) {
    co_return unreadable();
  }
  const WindowRecord window = *chosen;

  // Asking for at most two matches is enough for the sheet-and-input-line pair; an answer marked
  // truncated is refused by single_match.
  std::vector<std::string> find_command{"find",         "--window-id", window.id, "--state",
                                        "focused=true", "--limit",     "2",       "--timeout-ms",
                                        "10000",        "--session",   "norvessa"};
  const Envelope found = co_await run_helper_plain(helper->runner, std::move(find_command), cancel);
  const Json* match = single_match(found);
  if (match == nullptr) {
    co_return unreadable();
  }
  FocusedElement element = read_match(window, *match);

  // The bundle id is looked up last and only for a focus already found; a failed lookup leaves it
  // unset.
  element.bundle_id = co_await bundle_lookup(window.pid, helper->runner, cancel);
  co_return element;
}

// Missing optional members are written as JSON null, so an identity always has the same keys.
Json focused_identity(const FocusedElement& element) {
  Json states = Json::array();
  for (const std::string& state : element.states) {
    states.push_back(state);
  }
  Json focused = Json::object();
  focused["role"] = element.role;
  focused["name"] = element.name;
  focused["description"] = element.description;
  focused["field_type"] = or_null(element.field_type);
  focused["native_id"] = or_null(element.native_id);
  focused["bounds"] = or_null(element.bounds);
  focused["states"] = std::move(states);
  Json window = Json::object();
  window["window_id"] = window_id_number(element.window_id);
  window["pid"] = or_null(element.pid);
  window["app_name"] = element.app_name;
  window["bundle_id"] = element.bundle_id ? Json(*element.bundle_id) : Json(nullptr);
  window["title"] = element.title;
  Json identity = Json::object();
  identity["focused"] = std::move(focused);
  identity["window"] = std::move(window);
  return identity;
}

// Any change in role, name, states, bounds, field type, native id, window id, pid, app, bundle or
// title gives a different fingerprint.
std::string focus_fingerprint(const FocusedElement& element) {
  return write_json(focused_identity(element));
}

Json identity_with_fingerprint(const FocusedElement& element) {
  Json identity = focused_identity(element);
  // The fingerprint is taken before it is added, so it equals focus_fingerprint of the same
  // element.
  identity["fingerprint"] = write_json(identity);
  return identity;
}

// Unlike find_focused_element, this call passes no session and does not refuse truncated or
// multiple answers. It lists the role of every match, up to kFocusRolesLimit, and an empty match
// list still reads as success with no roles.
asio::awaitable<EngineResult> get_focus_roles(SharedDesktopHelper helper, std::string,
                                              Json arguments, CancellationToken cancel) {
  const Json* pid_argument = json_map_get(arguments, "pid");
  AppPid by_pid;
  if (pid_argument != nullptr) {
    by_pid.pid = *pid_argument;
  }
  const WindowListHint hint = by_pid;
  auto windows = co_await list_app_windows(hint, helper->runner, cancel);
  EngineOutcome outcome;
  const WindowRecord* chosen = windows ? choose_window(*windows, arguments) : nullptr;
  if (chosen == nullptr || chosen->id.empty()) {
    outcome.text = std::string(kFocusUnreadable);
    outcome.is_error = true;
    co_return outcome;
  }
  std::vector<std::string> command{"find",
                                   "--window-id",
                                   chosen->id,
                                   "--state",
                                   "focused=true",
                                   "--limit",
                                   std::to_string(kFocusRolesLimit),
                                   "--timeout-ms",
                                   "10000"};
  const Envelope found = co_await run_helper_plain(helper->runner, std::move(command), cancel);
  const Json* matches =
      is_truthy(found.ok) && found.data.is_object() ? json_map_get(found.data, "matches") : nullptr;
  if (matches == nullptr || !matches->is_array()) {
    outcome.text = std::string(kFocusUnreadable);
    outcome.is_error = true;
    co_return outcome;
  }
  Json roles = Json::array();
  for (const Json& match : *matches) {
    roles.push_back(member_text(match, "role"));
  }
  outcome.text = "Read.";
  outcome.structured = Json{{"roles", std::move(roles)}};
  co_return outcome;
}

asio::awaitable<EngineResult> get_element_at_point(SharedDesktopHelper helper, std::string,
                                                   Json arguments, CancellationToken cancel) {
  // A point that is not a finite number is refused before the helper is asked.
  const auto [x, y] = resolve_point(*helper, arguments);
  EngineOutcome outcome;
  if (!std::isfinite(x) || !std::isfinite(y)) {
    outcome.text = "The point is not a number.";
    outcome.is_error = true;
    co_return outcome;
  }
  // Example: x 10 and y 20 give "--xy=10,20".
  std::vector<std::string> command{"element-at",
                                   fmt::format("--xy={},{}", js_number_text(x), js_number_text(y)),
                                   "--timeout-ms", "10000"};
  const Envelope reply = co_await run_helper_plain(helper->runner, std::move(command), cancel);
  if (!is_truthy(reply.ok) || !reply.data.is_object()) {
    outcome.text = "This computer couldn't read what is at the point.";
    outcome.is_error = true;
    co_return outcome;
  }
  const Json* element = json_map_get(reply.data, "element");
  Json answer = Json::object();
  answer["element"] = nullptr;
  // "element" stays null when the helper names no element or sends a non-object.
  if (element != nullptr && element->is_object()) {
    answer["element"] =
        Json{{"role", member_text(*element, "role")}, {"name", member_text(*element, "name")}};
  }
  outcome.text = "Read.";
  outcome.structured = std::move(answer);
  co_return outcome;
}

asio::awaitable<EngineResult> get_focused_element(SharedDesktopHelper helper, std::string,
                                                  Json arguments, CancellationToken cancel) {
  FocusSearch search = co_await find_focused_element(arguments, helper, std::move(cancel));
  EngineOutcome outcome;
  if (!search) {
    outcome.text = std::move(search.error());
    outcome.is_error = true;
    co_return outcome;
  }
  // Example: role "button", name "OK" and app "Editor" give the text button "OK" in Editor.
  outcome.text = fmt::format("{} \"{}\" in {}", search->role, search->name, search->app_name);
  outcome.structured = identity_with_fingerprint(*search);
  // Dialog, default button and app category are added after the fingerprint, so they do not change
  // it.
  Json& focused = (*outcome.structured)["focused"];
  if (search->dialog) {
    focused["dialog"] = *search->dialog;
  }
  if (search->default_button) {
    focused["default_button"] = *search->default_button;
  }
  if (!search->app_category.empty()) {
    (*outcome.structured)["window"]["app_category"] = search->app_category;
  }
  co_return outcome;
}

}  // namespace nrv::desktop_detail
