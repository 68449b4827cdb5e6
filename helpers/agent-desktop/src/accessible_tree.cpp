#include "accessible_tree.hpp"

#include <atspi/atspi.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "glib_handles.hpp"
#include "nrv/base/text.hpp"
#include "roles.hpp"

namespace nrv::desktop {

void AccessibleRelease::operator()(AtspiAccessible* accessible) const {
  g_object_unref(accessible);
}

namespace {

// A text box's text is cut here: the engine shows at most 200 characters of a value.
constexpr int kMaxValueChars = 2000;

HelperError accessibility_error(std::string message) {
  return helper_error("ACCESSIBILITY_UNAVAILABLE", std::move(message),
                      "Check that the desktop's accessibility bus (at-spi) is running.");
}

std::string take_text(gchar* raw) {
  GCharPtr owned(raw);
  return owned ? std::string(owned.get()) : std::string();
}

std::vector<std::string> state_names(AtspiAccessible* node) {
  std::vector<std::string> names;
  GObjectPtr<AtspiStateSet> set(atspi_accessible_get_state_set(node));
  if (!set) {
    return names;
  }
  GArrayPtr states(atspi_state_set_get_states(set.get()));
  static auto* const kEnum = static_cast<GEnumClass*>(g_type_class_ref(ATSPI_TYPE_STATE_TYPE));
  bool enabled = false;
  bool sensitive = false;
  for (guint i = 0; states && i < states->len; ++i) {
    const auto state = g_array_index(states.get(), AtspiStateType, i);
    enabled = enabled || state == ATSPI_STATE_ENABLED;
    sensitive = sensitive || state == ATSPI_STATE_SENSITIVE;
    if (const GEnumValue* value = g_enum_get_value(kEnum, state)) {
      names.emplace_back(value->value_nick);
    }
  }
  if (!enabled || !sensitive) {
    names.emplace_back("disabled");
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

bool has_state(const std::vector<std::string>& states, std::string_view state) {
  return std::find(states.begin(), states.end(), state) != states.end();
}

std::optional<Json> value_of(AtspiAccessible* node, std::string_view role) {
  if (role == "password") {
    return std::nullopt;  // a secret's text never leaves the helper
  }
  if (role_holds_typed_text(role)) {
    // Each interface getter answers null when the element does not implement it.
    GObjectPtr<AtspiText> text(atspi_accessible_get_text_iface(node));
    ErrorSlot error;
    // Toolkits end a range past the text at its end: one call, without asking the length first.
    std::string content =
        text ? take_text(atspi_text_get_text(text.get(), 0, kMaxValueChars, error.out())) : "";
    return Json(error ? std::string() : nrv::take_chars(content, kMaxValueChars));
  }
  if ((role == "slider" || role == "spinbutton" || role == "progressbar" || role == "scrollbar" ||
       role == "meter")) {
    GObjectPtr<AtspiValue> value(atspi_accessible_get_value_iface(node));
    ErrorSlot error;
    const double current = value ? atspi_value_get_current_value(value.get(), error.out()) : 0.0;
    if (value && !error) {
      return Json(current);
    }
  }
  return std::nullopt;
}

std::vector<std::string> action_names(AtspiAccessible* node) {
  std::vector<std::string> names;
  GObjectPtr<AtspiAction> action(atspi_accessible_get_action_iface(node));
  ErrorSlot error;
  const gint count = action ? atspi_action_get_n_actions(action.get(), error.out()) : 0;
  for (gint i = 0; !error && i < count; ++i) {
    std::string name = take_text(atspi_action_get_action_name(action.get(), i, error.out()));
    if (!error && !name.empty()) {
      names.push_back(std::move(name));
    }
  }
  return names;
}

std::optional<Rect> extents_of(AtspiAccessible* node) {
  GObjectPtr<AtspiComponent> component(atspi_accessible_get_component_iface(node));
  ErrorSlot error;
  std::unique_ptr<AtspiRect, GFreeRelease> rect(
      component ? atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, error.out())
                : nullptr);
  if (!rect || error) {
    return std::nullopt;
  }
  return Rect{rect->x, rect->y, rect->width, rect->height};
}

// The name of the element's label, for a field that carries no name of its own (a text box
// beside a label): a person reads the label as the field's name, and so does the secret-field test.
std::string label_name(AtspiAccessible* node) {
  ErrorSlot error;
  std::unique_ptr<GArray, GArrayRelease> relations(
      atspi_accessible_get_relation_set(node, error.out()));
  if (!relations || error) {
    return {};
  }
  std::string name;
  for (guint i = 0; i < relations->len; ++i) {
    GObjectPtr<AtspiRelation> relation(g_array_index(relations.get(), AtspiRelation*, i));
    if (!name.empty() ||
        atspi_relation_get_relation_type(relation.get()) != ATSPI_RELATION_LABELLED_BY) {
      continue;
    }
    for (gint t = 0; name.empty() && t < atspi_relation_get_n_targets(relation.get()); ++t) {
      AccessiblePtr label(atspi_relation_get_target(relation.get(), t));
      error.clear();
      if (label) {
        name = take_text(atspi_accessible_get_name(label.get(), error.out()));
      }
    }
  }
  return name;
}

// What one node says of itself; `full` adds what only matches and ref'd elements need.
ElementNode read_node(AtspiAccessible* node, std::vector<int> path, bool want_refs) {
  ElementNode out;
  out.path = std::move(path);
  ErrorSlot error;
  const AtspiRole role = atspi_accessible_get_role(node, error.out());
  error.clear();
  out.name = take_text(atspi_accessible_get_name(node, error.out()));
  error.clear();
  out.description = take_text(atspi_accessible_get_description(node, error.out()));
  out.states = state_names(node);
  out.role =
      std::string(web_role(error ? ATSPI_ROLE_UNKNOWN : role, has_state(out.states, "editable")));
  out.value = value_of(node, out.role);
  if (out.name.empty() && (role_holds_typed_text(out.role) || out.role == "password")) {
    out.name = label_name(node);
  }
  out.wants_ref = want_refs && role_gets_ref(out.role, !out.name.empty());
  return out;
}

void complete_node(AtspiAccessible* node, ElementNode& out) { out.actions = action_names(node); }

struct Walker {
  WalkLimits limits;
  int nodes = 0;
  int refs = 0;
  bool truncated = false;

  bool out_of_budget() {
    if (nodes >= limits.max_nodes || Clock::now() >= limits.deadline) {
      truncated = true;
      return true;
    }
    return false;
  }

  ElementNode visit(AtspiAccessible* node, std::vector<int> path, int depth) {
    ++nodes;
    ElementNode out = read_node(node, std::move(path), refs < limits.max_refs);
    if (out.wants_ref) {
      ++refs;
      complete_node(node, out);
    }
    ErrorSlot error;
    const gint count = atspi_accessible_get_child_count(node, error.out());
    if (error || count <= 0) {
      return out;
    }
    if (depth >= limits.max_depth) {
      truncated = true;
      return out;
    }
    for (gint i = 0; i < count; ++i) {
      if (out_of_budget()) {
        break;
      }
      error.clear();
      AccessiblePtr child(atspi_accessible_get_child_at_index(node, i, error.out()));
      if (!child || error) {
        continue;  // gone since the count was taken
      }
      std::vector<int> child_path = out.path;
      child_path.push_back(i);
      out.children.push_back(visit(child.get(), std::move(child_path), depth + 1));
    }
    return out;
  }
};

struct Finder {
  WalkLimits limits;
  const std::vector<StateCondition>& conditions;
  std::size_t wanted;  // one more than the limit, to tell whether there were more
  bool showing_only = false;
  int nodes = 0;
  bool truncated = false;
  std::vector<ElementNode> matches;

  void visit(AtspiAccessible* node, const std::vector<int>& path, int depth) {
    if (matches.size() >= wanted) {
      return;
    }
    if (nodes >= limits.max_nodes || Clock::now() >= limits.deadline) {
      truncated = true;
      return;
    }
    ++nodes;
    const auto states = state_names(node);
    const bool matched = std::all_of(conditions.begin(), conditions.end(), [&](const auto& c) {
      return has_state(states, c.state) == c.wanted;
    });
    if (matched) {
      ElementNode found = read_node(node, path, true);
      found.wants_ref = true;  // a match is always recorded: the typing steps act on it
      complete_node(node, found);
      found.bounds = extents_of(node);
      ErrorSlot error;
      found.native_id = take_text(atspi_accessible_get_accessible_id(node, error.out()));
      matches.push_back(std::move(found));
    }
    // What is not showing holds nothing that is: focus, showing and visible lie on shown paths.
    if (showing_only && !has_state(states, "showing") && depth > 0) {
      return;
    }
    ErrorSlot error;
    const gint count = atspi_accessible_get_child_count(node, error.out());
    if (error || count <= 0) {
      return;
    }
    if (depth >= limits.max_depth) {
      truncated = true;
      return;
    }
    for (gint i = 0; i < count && matches.size() < wanted; ++i) {
      error.clear();
      AccessiblePtr child(atspi_accessible_get_child_at_index(node, i, error.out()));
      if (!child || error) {
        continue;
      }
      std::vector<int> child_path = path;
      child_path.push_back(i);
      visit(child.get(), child_path, depth + 1);
    }
  }
};

long distance(const Rect& a, const Rect& b) {
  return std::labs(a.x - b.x) + std::labs(a.y - b.y) + std::labs(a.width - b.width) +
         std::labs(a.height - b.height);
}

}  // namespace

std::expected<void, HelperError> connect_accessibility(std::chrono::milliseconds call_timeout) {
  const int ms = static_cast<int>(call_timeout.count());
  if (atspi_init() > 1) {
    return std::unexpected(accessibility_error("The accessibility bus could not be reached."));
  }
  atspi_set_timeout(ms, ms);
  return {};
}

std::expected<void, HelperError> accessibility_answers() {
  AccessiblePtr desktop(atspi_get_desktop(0));
  if (!desktop) {
    return std::unexpected(accessibility_error("The accessibility bus has no desktop."));
  }
  ErrorSlot error;
  atspi_accessible_get_child_count(desktop.get(), error.out());
  if (error) {
    return std::unexpected(accessibility_error(
        fmt::format("The accessibility bus does not answer: {}", error.message())));
  }
  return {};
}

std::expected<AccessiblePtr, HelperError> frame_of(const WindowInfo& window) {
  if (!window.pid) {
    return std::unexpected(
        helper_error("ELEMENT_TREE_UNAVAILABLE",
                     fmt::format("The window w-{} does not say which process shows it.", window.id),
                     "Use a screenshot of the window instead."));
  }
  AccessiblePtr desktop(atspi_get_desktop(0));
  ErrorSlot error;
  const gint apps = desktop ? atspi_accessible_get_child_count(desktop.get(), error.out()) : -1;
  if (error || apps < 0) {
    return std::unexpected(accessibility_error("The accessibility bus does not answer."));
  }
  AccessiblePtr best;
  long best_distance = std::numeric_limits<long>::max();
  AccessiblePtr only_window;
  int windows_of_app = 0;
  for (gint a = 0; a < apps; ++a) {
    error.clear();
    AccessiblePtr app(atspi_accessible_get_child_at_index(desktop.get(), a, error.out()));
    if (!app || error) {
      continue;
    }
    const guint pid = atspi_accessible_get_process_id(app.get(), error.out());
    if (error || static_cast<std::int64_t>(pid) != *window.pid) {
      continue;
    }
    const gint count = atspi_accessible_get_child_count(app.get(), error.out());
    for (gint i = 0; !error && i < count; ++i) {
      AccessiblePtr frame(atspi_accessible_get_child_at_index(app.get(), i, error.out()));
      if (!frame || error) {
        error.clear();
        continue;
      }
      ++windows_of_app;
      const std::string name = take_text(atspi_accessible_get_name(frame.get(), error.out()));
      error.clear();
      if (name != window.title) {
        if (windows_of_app == 1) {
          only_window = std::move(frame);
        }
        continue;
      }
      const auto extents = extents_of(frame.get());
      const long d =
          extents ? distance(*extents, window.client) : std::numeric_limits<long>::max() - 1;
      if (!best || d < best_distance) {
        best = std::move(frame);
        best_distance = d;
      }
    }
  }
  if (best) {
    return best;
  }
  if (windows_of_app == 1 && only_window) {
    return only_window;
  }
  return std::unexpected(helper_error(
      "ELEMENT_TREE_UNAVAILABLE",
      fmt::format("The window w-{} (\"{}\") shows no element tree: its app does not expose one on "
                  "the accessibility bus.",
                  window.id, window.title),
      "Use a screenshot of the window and points instead."));
}

WalkResult walk_tree(AtspiAccessible* frame, const WalkLimits& limits) {
  Walker walker{limits};
  WalkResult result;
  result.root = walker.visit(frame, {}, 0);
  result.truncated = walker.truncated;
  result.nodes = walker.nodes;
  return result;
}

FindResult find_elements(AtspiAccessible* frame, const std::vector<StateCondition>& conditions,
                         std::size_t limit, const WalkLimits& limits) {
  Finder finder{limits, conditions, limit + 1};
  for (const auto& condition : conditions) {
    if (condition.wanted && (condition.state == "focused" || condition.state == "showing" ||
                             condition.state == "visible")) {
      finder.showing_only = true;
    }
  }
  finder.visit(frame, {}, 0);
  FindResult result;
  result.truncated = finder.truncated || finder.matches.size() > limit;
  if (finder.matches.size() > limit) {
    finder.matches.resize(limit);
  }
  result.matches = std::move(finder.matches);
  return result;
}

Json tree_json(const ElementNode& node) {
  Json out = Json::object();
  out["role"] = node.role;
  out["name"] = node.name;
  out["description"] = node.description;
  // Only an element that holds a value carries the key: the engine writes any value it finds,
  // null included, beside the element's name.
  if (node.value) {
    out["value"] = *node.value;
  }
  out["states"] = node.states;
  out["available_actions"] = node.actions;
  if (!node.ref_id.empty()) {
    out["ref_id"] = node.ref_id;
  }
  Json children = Json::array();
  for (const auto& child : node.children) {
    children.push_back(tree_json(child));
  }
  out["children"] = std::move(children);
  return out;
}

Json match_json(const ElementNode& node) {
  Json out = Json::object();
  out["role"] = node.role;
  out["name"] = node.name;
  out["description"] = node.description;
  out["ref_id"] = node.ref_id;
  const auto type = field_type_of(node.role);
  out["type"] = type.empty() ? Json(nullptr) : Json(std::string(type));
  out["subrole"] = nullptr;
  out["native_id"] = node.native_id.empty() ? Json(nullptr) : Json(node.native_id);
  out["bounds"] = node.bounds ? Json{{"x", node.bounds->x},
                                     {"y", node.bounds->y},
                                     {"width", node.bounds->width},
                                     {"height", node.bounds->height}}
                              : Json(nullptr);
  out["states"] = node.states;
  if (node.value) {
    out["value"] = *node.value;
  }
  return out;
}

AccessiblePtr element_at_path(AtspiAccessible* frame, const std::vector<int>& path) {
  AccessiblePtr node(static_cast<AtspiAccessible*>(g_object_ref(frame)));
  for (const int index : path) {
    ErrorSlot error;
    AccessiblePtr child(atspi_accessible_get_child_at_index(node.get(), index, error.out()));
    if (!child || error) {
      return nullptr;
    }
    node = std::move(child);
  }
  return node;
}

ElementNode read_element(AtspiAccessible* node, std::vector<int> path) {
  ElementNode out = read_node(node, std::move(path), false);
  complete_node(node, out);
  out.bounds = extents_of(node);
  return out;
}

void collect_ref_wanting(ElementNode& node, std::vector<ElementNode*>& out) {
  if (node.wants_ref) {
    out.push_back(&node);
  }
  for (auto& child : node.children) {
    collect_ref_wanting(child, out);
  }
}

}  // namespace nrv::desktop
