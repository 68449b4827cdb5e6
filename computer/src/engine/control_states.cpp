/*
 * Turns the role and state strings a helper reports for a control into the few states a person
 * sees, and writes them into a read's line or a click's result text. seen_states picks the words
 * from a node's "role" and "states" array, seen_states_part wraps them in parentheses for a read,
 * and clicked_outcome builds on the same words. A click's reply is checked for its ok flag, then
 * for a closed window, an opened dialog, an app that stopped answering, and last the control's new
 * states.
 */
#include "engine/control_states.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "nrv/computer/helper_calls.hpp"

namespace nrv::desktop_detail {

namespace {

// A state matches only as an exact string item; numbers or other values in the list are skipped.
bool has(const Json& states, std::string_view state) {
  return std::any_of(states.begin(), states.end(), [&](const Json& item) {
    return item.is_string() && item.get_ref<const std::string&>() == state;
  });
}

template <std::size_t N>
bool one_of(std::string_view role, const std::array<std::string_view, N>& roles) {
  return std::find(roles.begin(), roles.end(), role) != roles.end();
}

constexpr std::array<std::string_view, 5> kCheckRoles{"checkbox", "radio", "menuitemcheckbox",
                                                      "menuitemradio", "switch"};
// A row role tells a checked word only when the helper also marks it "checkable", so a plain list
// row does not read as "not checked".
constexpr std::array<std::string_view, 4> kRowRoles{"row", "treeitem", "listitem", "option"};

// A true or false the helper's data gives under `key`; nothing for any other value.
std::optional<bool> flag(const Json& data, std::string_view key) {
  const Json* value = json_map_get(data, key);
  if (value == nullptr || !value->is_boolean()) {
    return std::nullopt;
  }
  return value->get<bool>();
}

}  // namespace

std::vector<std::string> seen_states(const Json& node) {
  std::vector<std::string> seen;
  const Json* role_value = json_map_get(node, "role");
  const Json* states = json_map_get(node, "states");
  // Without a string role and an array of states, nothing is told.
  if (role_value == nullptr || !role_value->is_string() || states == nullptr ||
      !states->is_array()) {
    return seen;
  }
  const std::string& role = role_value->get_ref<const std::string&>();
  const bool expandable = has(*states, "expandable");
  const bool checkable_row = one_of(role, kRowRoles) && has(*states, "checkable");
  if (one_of(role, kCheckRoles) || checkable_row) {
    // "indeterminate" wins over "checked": a check box with both reads "partly checked".
    if (has(*states, "indeterminate")) {
      seen.emplace_back("partly checked");
    } else {
      seen.emplace_back(has(*states, "checked") ? "checked" : "not checked");
    }
  } else if (role == "button" && !expandable &&
             (has(*states, "checkable") || has(*states, "checked") || has(*states, "pressed"))) {
    // A toggle button: plain buttons are never checkable, checked or held pressed.
    seen.emplace_back(has(*states, "checked") || has(*states, "pressed") ? "pressed"
                                                                         : "not pressed");
  }
  // The order is fixed: check or press word, then "selected", then "expanded" or "collapsed". A
  // checkable, checked, selected, expandable treeitem gives {"checked", "selected", "collapsed"}.
  if (one_of(role, kRowRoles) && has(*states, "selected")) {
    seen.emplace_back("selected");
  }
  if (expandable && (role == "button" || one_of(role, kRowRoles))) {
    seen.emplace_back(has(*states, "expanded") ? "expanded" : "collapsed");
  }
  return seen;
}

std::string seen_states_part(const std::vector<std::string>& states) {
  if (states.empty()) {
    return {};
  }
  // {"checked", "expanded"} gives " (checked, expanded)".
  std::string part = " (";
  for (std::size_t i = 0; i < states.size(); ++i) {
    if (i > 0) {
      part += ", ";
    }
    part += states[i];
  }
  part += ')';
  return part;
}

EngineOutcome clicked_outcome(const Envelope& reply, std::string success) {
  if (!is_truthy(reply.ok)) {
    return helper_error_outcome(reply.error);
  }
  EngineOutcome outcome;
  outcome.text = std::move(success);
  // Only an explicit true matches; a closed window ends the text, so no state of a control that is
  // gone is told.
  if (flag(reply.data, "window_closed") == true) {
    outcome.text += " Its window closed.";
    return outcome;
  }
  // A dialog the click opened is named: the next step is its, not the control's.
  if (const Json* opened = json_map_get(reply.data, "opened"); opened && opened->is_object()) {
    const Json* title = json_map_get(*opened, "title");
    if (title && title->is_string()) {
      outcome.text +=
          fmt::format(" It opened the window \"{}\".", title->get_ref<const std::string&>());
    }
  }
  // Only an explicit false matches; a missing flag is taken as an app that answers.
  if (flag(reply.data, "app_answering") == false) {
    outcome.text +=
        " Its app has not answered since: look (read the window with get_window_state, or list "
        "the windows with list_windows) before clicking it again.";
    return outcome;
  }
  // seen_states reads "role" and "states" from the reply's data itself, so without "states" there
  // is nothing to add.
  if (!reply.data.is_object() || !reply.data.contains("states")) {
    return outcome;
  }
  const std::vector<std::string> states = seen_states(reply.data);
  if (states.empty()) {
    return outcome;
  }
  std::string now;
  for (std::size_t i = 0; i < states.size(); ++i) {
    if (i > 0) {
      // The last state joins with "and": three states give "checked, selected and expanded", two
      // give "checked and expanded".
      now += i + 1 == states.size() ? " and " : ", ";
    }
    now += states[i];
  }
  const Json* name = json_map_get(reply.data, "name");
  // An empty or missing name falls back to "It is now ...".
  if (name != nullptr && name->is_string() && !name->get_ref<const std::string&>().empty()) {
    outcome.text += fmt::format(" \"{}\" is now {}.", name->get_ref<const std::string&>(), now);
  } else {
    outcome.text += fmt::format(" It is now {}.", now);
  }
  return outcome;
}

}  // namespace nrv::desktop_detail
