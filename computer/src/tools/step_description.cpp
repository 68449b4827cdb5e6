#include "nrv/computer/step_description.hpp"

#include <cstdint>
#include <limits>
#include <string_view>

#include "nrv/computer/element_registry.hpp"
#include "nrv/computer/engine.hpp"
#include "nrv/computer/shortcuts.hpp"

namespace nrv {
namespace {

// A member that is a non-empty text; engine answers count only in that form.
std::optional<std::string> nonempty_text(const Json& object, std::string_view key) {
  const Json* value = json_map_get(object, key);
  if (value == nullptr || !value->is_string()) {
    return std::nullopt;
  }
  const auto& text = value->get_ref<const std::string&>();
  if (text.empty()) {
    return std::nullopt;
  }
  return text;
}

// Two JSON numbers with the same value: whole numbers exactly, otherwise as 64-bit floats.
bool same_number(const Json& a, const Json& b) {
  if (!a.is_number() || !b.is_number()) {
    return false;
  }
  if (a.is_number_integer() && b.is_number_integer()) {
    if (a.is_number_unsigned() && b.is_number_unsigned()) {
      return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    }
    if (!a.is_number_unsigned() && !b.is_number_unsigned()) {
      return a.get<std::int64_t>() == b.get<std::int64_t>();
    }
    // One signed and one unsigned: only a non-negative signed value can be equal.
    const Json& signed_one = a.is_number_unsigned() ? b : a;
    const Json& unsigned_one = a.is_number_unsigned() ? a : b;
    const auto value = signed_one.get<std::int64_t>();
    return value >= 0 && static_cast<std::uint64_t>(value) == unsigned_one.get<std::uint64_t>();
  }
  return a.get<double>() == b.get<double>();
}

bool member_equals_number(const Json& object, std::string_view key, const Json& number) {
  const Json* value = json_map_get(object, key);
  return value != nullptr && same_number(*value, number);
}

std::int64_t z_index_of(const Json& window) {
  const Json* z = json_map_get(window, "z_index");
  if (z == nullptr || !z->is_number_integer()) {
    return 0;
  }
  if (z->is_number_unsigned()) {
    const auto value = z->get<std::uint64_t>();
    return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? 0
               : static_cast<std::int64_t>(value);
  }
  return z->get<std::int64_t>();
}

// The structured answer of an engine call that went through without an error, or nullptr.
const Json* structured_answer(const EngineResult& result) {
  if (!result || result->is_error || !result->structured) {
    return nullptr;
  }
  return &*result->structured;
}

std::optional<std::string> key_of(Tool tool, const Json& args) {
  if (tool == Tool::press_key) {
    const Json* key = json_map_get(args, "key");
    if (key != nullptr && key->is_string()) {
      return key->get<std::string>();
    }
    return std::nullopt;
  }
  if (tool == Tool::hotkey) {
    const Json* keys = json_map_get(args, "keys");
    if (keys == nullptr || !keys->is_array()) {
      return std::nullopt;
    }
    std::string combo;
    bool first = true;
    for (const Json& item : *keys) {
      if (!item.is_string()) {
        continue;
      }
      if (!first) {
        combo.push_back('+');
      }
      combo.append(item.get_ref<const std::string&>());
      first = false;
    }
    return combo;
  }
  return std::nullopt;
}

// Fills the description from a get_focused_element answer.
void take_focused(StepDescription& step, const Json& answer) {
  const Json* focused = json_map_get(answer, "focused");
  step.element_known = focused != nullptr;
  if (focused != nullptr && focused->is_object()) {
    step.role = nonempty_text(*focused, "role");
    step.field_type = nonempty_text(*focused, "field_type");
    step.name = nonempty_text(*focused, "name");
    if (!step.name) {
      step.name = nonempty_text(*focused, "description");
    }
    // Inside a dialog: its question, empty when it asks nothing in words.
    if (const Json* dialog = json_map_get(*focused, "dialog");
        dialog != nullptr && dialog->is_string()) {
      step.dialog = dialog->get<std::string>();
    }
    // Enter from a field of a dialog presses the dialog's default button.
    if (step.key && is_enter_key(*step.key)) {
      step.submits = nonempty_text(*focused, "default_button");
    }
  }
  const Json* window = json_map_get(answer, "window");
  if (window != nullptr && window->is_object()) {
    step.app = nonempty_text(*window, "app_name");
    step.app_category = nonempty_text(*window, "app_category");
    step.app_id = nonempty_text(*window, "bundle_id");
    step.window = nonempty_text(*window, "title");
  }
  step.expected_focus = nonempty_text(answer, "fingerprint");
}

// The role a key reaches, from a get_focus_roles answer: a terminal when any control claiming the
// focus is one, else the one control's role; nothing when none or several claim it.
std::optional<std::string> receiver_of(const Json& answer) {
  const Json* roles = json_map_get(answer, "roles");
  if (roles == nullptr || !roles->is_array()) {
    return std::nullopt;
  }
  std::optional<std::string> only;
  for (const Json& role : *roles) {
    if (!role.is_string() || role.get_ref<const std::string&>().empty()) {
      continue;
    }
    if (role.get_ref<const std::string&>() == "terminal") {
      return role.get<std::string>();
    }
    only = roles->size() == 1 ? std::optional<std::string>(role.get<std::string>()) : std::nullopt;
  }
  return only;
}

// The window a step acts in, out of a list_windows answer's items; nullptr when none fits.
const Json* choose_window(const Json& windows, const Json& args, const Json* held_window_id) {
  if (held_window_id != nullptr) {
    for (const Json& item : windows) {
      if (member_equals_number(item, "window_id", *held_window_id)) {
        return &item;
      }
    }
    return nullptr;
  }
  const Json* chosen = nullptr;
  if (json_map_get(args, "pid") != nullptr) {
    std::pair<bool, std::int64_t> best{};
    for (const Json& item : windows) {
      if (!same_pid(args, item)) {
        continue;
      }
      const auto order = window_front_order(args, item);
      if (chosen == nullptr || order >= best) {  // the later item wins a tie
        chosen = &item;
        best = order;
      }
    }
    return chosen;
  }
  std::int64_t best = 0;
  for (const Json& item : windows) {
    const std::int64_t z = z_index_of(item);
    if (chosen == nullptr || z >= best) {
      chosen = &item;
      best = z;
    }
  }
  return chosen;
}

}  // namespace

bool same_pid(const Json& arguments, const Json& window) {
  const Json* mine = json_map_get(arguments, "pid");
  const Json* theirs = json_map_get(window, "pid");
  return mine != nullptr && theirs != nullptr && mine->is_number() && theirs->is_number() &&
         mine->get<double>() == theirs->get<double>();
}

std::pair<bool, std::int64_t> window_front_order(const Json& arguments, const Json& window) {
  const Json* wanted = json_map_get(arguments, "window_id");
  const bool matches = wanted == nullptr || member_equals_number(window, "window_id", *wanted);
  return {matches, z_index_of(window)};
}

boost::asio::awaitable<std::optional<StepDescription>> describe_desktop_step(
    ComputerEngine& engine, const ElementRegistry& elements, const ToolCall& tool,
    CancellationToken deadline) {
  const Tool which = tool_of(tool);
  if (which != Tool::click && which != Tool::type_text && which != Tool::press_key &&
      which != Tool::hotkey) {
    co_return std::nullopt;
  }
  static const Json kNoArguments = Json::object();
  const Json* raw = raw_args(tool);
  const Json& args = (raw != nullptr && raw->is_object()) ? *raw : kNoArguments;

  StepDescription step;
  step.action = std::string(tool_name(which));
  step.surface = StepSurface::desktop;
  step.key = key_of(which, args);

  // The element an earlier window read remembered under the step's token.
  std::optional<Json> held_window_id;
  bool found = false;
  const Json* token = json_map_get(args, "element_token");
  const bool names_element = token != nullptr && token->is_string();
  if (names_element) {
    if (auto record = elements.lookup(token->get_ref<const std::string&>())) {
      found = true;
      step.element_known = true;
      step.role = std::move(record->role);
      step.name = record->name ? std::move(record->name) : std::move(record->label);
      step.field_type = std::move(record->kind);
      step.autocomplete = std::move(record->autocomplete);
      step.app = std::move(record->app_name);
      step.window = std::move(record->window_title);
      step.dialog = std::move(record->dialog);
      held_window_id = std::move(record->window_id);
    }
  }

  // A step that names an element never counts as typing: it is judged by that element.
  bool types = false;
  if (!names_element) {
    if (which == Tool::type_text) {
      types = true;
    } else if (step.key && (which == Tool::press_key || which == Tool::hotkey)) {
      types = is_enter_or_space(*step.key) || combo_types_text(*step.key);
    }
  }

  if (!found && types) {
    Json focus_args = Json::object();
    for (const char* member : {"pid", "window_id"}) {
      if (const Json* value = json_map_get(args, member)) {
        focus_args[member] = *value;
      }
    }
    const EngineResult focus =
        co_await engine.call_tool("get_focused_element", std::move(focus_args), deadline);
    if (const Json* answer = structured_answer(focus)) {
      take_focused(step, *answer);
      if (!step.app_id && step.app) {
        step.app_id = step.app;
      }
      co_return step;
    }
  }

  // A key step that does not type goes to the focused control all the same: Control+J or the
  // keypad's Enter in a terminal runs its command line. Only the role is kept beside the
  // description, so the step's target stays what it was; where several controls claim the focus
  // (a Qt app's tab keeps the mark beside the control that has it), a terminal among them counts.
  if (!names_element && !types && (which == Tool::press_key || which == Tool::hotkey)) {
    Json focus_args = Json::object();
    for (const char* member : {"pid", "window_id"}) {
      if (const Json* value = json_map_get(args, member)) {
        focus_args[member] = *value;
      }
    }
    const EngineResult focus =
        co_await engine.call_tool("get_focus_roles", std::move(focus_args), deadline);
    if (const Json* answer = structured_answer(focus)) {
      step.receiver_role = receiver_of(*answer);
    }
  }

  if (!found && !types) {
    const Json* x = json_map_get(args, "x");
    const Json* y = json_map_get(args, "y");
    if (x != nullptr && y != nullptr) {
      step.point = write_json(*x) + "," + write_json(*y);
      // The middle button pastes the primary selection where it is pressed: the element there is
      // what receives it.
      const Json* button = json_map_get(args, "button");
      if (which == Tool::click && !names_element && button != nullptr && button->is_string() &&
          button->get_ref<const std::string&>() == "middle") {
        Json point_args = Json::object();
        for (const char* member : {"x", "y", "pid", "window_id"}) {
          if (const Json* value = json_map_get(args, member)) {
            point_args[member] = *value;
          }
        }
        const EngineResult under =
            co_await engine.call_tool("get_element_at_point", std::move(point_args), deadline);
        if (const Json* answer = structured_answer(under)) {
          if (const Json* element = json_map_get(*answer, "element");
              element != nullptr && element->is_object()) {
            step.receiver_role = nonempty_text(*element, "role");
          }
        }
      }
    }
  }

  // A token no read remembers came from some window, not necessarily the one in front: naming
  // the front window's app would describe the step as acting on an app it may not touch.
  if (names_element && !found) {
    co_return step;
  }

  // The window in front (or the remembered element's window) and its app.
  const Json list_args{{"on_screen_only", !held_window_id.has_value()}};
  const EngineResult listed = co_await engine.call_tool("list_windows", list_args, deadline);
  const Json* answer = structured_answer(listed);
  const Json* windows = answer != nullptr ? json_map_get(*answer, "windows") : nullptr;
  // A click at a point of a named window goes to that window, whichever is in front now: the
  // engine brings it to the front first.
  const Json* named_window = json_map_get(args, "window_id");
  const Json* clicked_window =
      !held_window_id && step.point && named_window != nullptr && named_window->is_number()
          ? named_window
          : nullptr;
  if (windows != nullptr && windows->is_array()) {
    const Json* chosen =
        choose_window(*windows, args, held_window_id ? &*held_window_id : clicked_window);
    if (chosen != nullptr) {
      if (!step.app || held_window_id || clicked_window != nullptr) {
        if (auto app = nonempty_text(*chosen, "app_name")) {
          step.app = std::move(app);
          step.app_category = nonempty_text(*chosen, "app_category");
        }
      }
      if (auto title = nonempty_text(*chosen, "title")) {
        step.window = std::move(title);
      }
      const Json* pid = json_map_get(*chosen, "pid");
      if (pid != nullptr && pid->is_number()) {
        const EngineResult apps_result =
            co_await engine.call_tool("list_apps", Json::object(), deadline);
        const Json* apps_answer = structured_answer(apps_result);
        const Json* apps = apps_answer != nullptr ? json_map_get(*apps_answer, "apps") : nullptr;
        if (apps != nullptr && apps->is_array()) {
          for (const Json& app : *apps) {
            if (member_equals_number(app, "pid", *pid)) {
              auto id = nonempty_text(app, "bundle_id");
              if (!id) {
                id = nonempty_text(app, "name");
              }
              if (id) {
                step.app_id = std::move(id);
              }
              break;
            }
          }
        }
      }
    }
  }

  if (!step.app_id && step.app) {
    step.app_id = step.app;
  }
  co_return step;
}

}  // namespace nrv
