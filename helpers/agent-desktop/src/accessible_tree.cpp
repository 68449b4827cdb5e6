#include "accessible_tree.hpp"

#include <atspi/atspi.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "atspi_pipe.hpp"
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

// AT-SPI's state names for a state bit set (bit N is state N), sorted, with "disabled" for an
// element that is not both enabled and sensitive.
std::vector<std::string> state_names_of(std::uint64_t bits) {
  static auto* const kEnum = static_cast<GEnumClass*>(g_type_class_ref(ATSPI_TYPE_STATE_TYPE));
  std::vector<std::string> names;
  for (int state = 0; state < 64; ++state) {
    if ((bits >> state & 1U) != 0) {
      if (const GEnumValue* value = g_enum_get_value(kEnum, state)) {
        names.emplace_back(value->value_nick);
      }
    }
  }
  if ((bits >> ATSPI_STATE_ENABLED & 1U) == 0 || (bits >> ATSPI_STATE_SENSITIVE & 1U) == 0) {
    names.emplace_back("disabled");
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> state_names(AtspiAccessible* node) {
  GObjectPtr<AtspiStateSet> set(atspi_accessible_get_state_set(node));
  GArrayPtr states(set ? atspi_state_set_get_states(set.get()) : nullptr);
  std::uint64_t bits = 0;
  for (guint i = 0; states && i < states->len; ++i) {
    const auto state = g_array_index(states.get(), AtspiStateType, i);
    if (state >= 0 && state < 64) {
      bits |= std::uint64_t{1} << state;
    }
  }
  return state_names_of(bits);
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
  out.object = object_of(node);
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

bool is_value_role(std::string_view role) {
  return role == "slider" || role == "spinbutton" || role == "progressbar" || role == "scrollbar" ||
         role == "meter";
}

constexpr const char* kAccessibleInterface = "org.a11y.atspi.Accessible";
constexpr const char* kActionInterface = "org.a11y.atspi.Action";
constexpr const char* kTextInterface = "org.a11y.atspi.Text";
constexpr const char* kValueInterface = "org.a11y.atspi.Value";

// A tree read with its questions pipelined (see CallPipe). Every element is asked its
// properties (name, description, child count), role and states at once; its children are asked
// for as soon as its child count is known. What only some elements need (a text box's text and
// label, a value, the actions of those given refs) is asked in a second and third round.
class PipedWalk {
 public:
  PipedWalk(CallPipe& pipe, ObjectRef frame, const WalkLimits& limits,
            bool frame_app_answers_get_all)
      : pipe_(pipe),
        frame_(std::move(frame)),
        limits_(limits),
        frame_app_answers_get_all_(frame_app_answers_get_all) {}

  WalkResult run() {
    add(frame_, {}, 0);
    if (!pipe_.run()) {
      truncated_ = true;
    }
    std::vector<std::size_t> order;
    in_tree_order(0, order);
    for (const std::size_t index : order) {
      describe(nodes_[index]);
    }
    if (!pipe_.run()) {
      truncated_ = true;
    }
    int refs = 0;
    for (const std::size_t index : order) {
      Node& node = nodes_[index];
      if (!node.label_names.empty() && node.out.name.empty()) {
        for (const auto& label : node.label_names) {
          if (!label.empty()) {
            node.out.name = label;
            break;
          }
        }
      }
      node.out.wants_ref =
          refs < limits_.max_refs && role_gets_ref(node.out.role, !node.out.name.empty());
      if (node.out.wants_ref) {
        ++refs;
        ask_actions(node);
      }
    }
    if (!pipe_.run()) {
      truncated_ = true;
    }
    WalkResult result;
    result.nodes = static_cast<int>(order.size());
    result.root = build(0);
    result.truncated = truncated_;
    return result;
  }

 private:
  // Asked this many children or fewer, an element gives them all in one answer; more (a table's
  // cells) are asked for one by one, only as many as the node budget still allows.
  static constexpr int kChildrenAtOnce = 256;
  // More actions than any control has: an app that claims millions is not asked for them all.
  static constexpr int kMostActions = 64;

  struct Node {
    ObjectRef ref;
    int depth = 0;
    int answers = 0;  // of the three every element is asked
    std::optional<std::uint32_t> role;
    std::uint64_t states = 0;
    std::vector<std::ptrdiff_t> children;  // indexes of the nodes, in child order; -1: gone
    std::vector<std::string> label_names;
    std::vector<std::optional<std::string>> action_names;
    bool has_actions = false;  // it lists the action interface
    ElementNode out;

    bool complete() const { return answers == 3; }
  };

  std::size_t add(ObjectRef ref, std::vector<int> path, int depth) {
    const std::size_t index = nodes_.size();
    Node& node = nodes_.emplace_back();
    node.ref = std::move(ref);
    node.depth = depth;
    node.out.path = std::move(path);
    node.out.object = node.ref;
    ++reserved_;
    if (node.ref.bus_name != frame_.bus_name || !frame_app_answers_get_all_) {
      ask_properties_one_by_one(index);
    } else {
      ask_properties_at_once(index);
    }
    pipe_.call(node.ref, kAccessibleInterface, "GetRole", {}, [this, index](const Reply& reply) {
      nodes_[index].role = read_uint(reply);
      ++nodes_[index].answers;
    });
    pipe_.call(node.ref, kAccessibleInterface, "GetState", {}, [this, index](const Reply& reply) {
      const auto words = read_uints(reply).value_or(std::vector<std::uint32_t>{});
      Node& answered = nodes_[index];
      answered.states = (words.size() > 0 ? words[0] : 0U) |
                        (words.size() > 1 ? std::uint64_t{words[1]} << 32 : 0U);
      ++answered.answers;
    });
    return index;
  }

  void ask_properties_at_once(std::size_t index) {
    pipe_.call(nodes_[index].ref, DBUS_INTERFACE_PROPERTIES, "GetAll", {kAccessibleInterface},
               [this, index](const Reply& reply) {
                 Node& answered = nodes_[index];
                 auto properties = read_accessible_properties(reply);
                 if (!properties && reply.refused()) {
                   ask_properties_one_by_one(index);
                   return;
                 }
                 if (!properties) {
                   ++answered.answers;  // read as an element that says nothing of itself
                   return;
                 }
                 answered.out.name = properties->name.value_or("");
                 answered.out.description = properties->description.value_or("");
                 ++answered.answers;
                 expand(index, properties->child_count.value_or(0));
               });
  }

  void ask_properties_one_by_one(std::size_t index) {
    const ObjectRef ref = nodes_[index].ref;
    pipe_.get_property(ref, kAccessibleInterface, "Name", [this, index](const Reply& reply) {
      nodes_[index].out.name = read_text_property(reply).value_or("");
    });
    pipe_.get_property(ref, kAccessibleInterface, "Description", [this, index](const Reply& reply) {
      nodes_[index].out.description = read_text_property(reply).value_or("");
    });
    pipe_.get_property(ref, kAccessibleInterface, "ChildCount", [this, index](const Reply& reply) {
      ++nodes_[index].answers;
      expand(index, read_int_property(reply).value_or(0));
    });
  }

  void expand(std::size_t index, int count) {
    if (count <= 0) {
      return;
    }
    if (nodes_[index].depth >= limits_.max_depth) {
      truncated_ = true;
      return;
    }
    const int allowed = std::min(count, limits_.max_nodes - reserved_);
    if (allowed < count) {
      truncated_ = true;
    }
    if (allowed <= 0) {
      return;
    }
    reserved_ += allowed;
    nodes_[index].children.assign(static_cast<std::size_t>(allowed), -1);
    if (count > kChildrenAtOnce) {
      ask_children_one_by_one(index);
      return;
    }
    pipe_.call(nodes_[index].ref, kAccessibleInterface, "GetChildren", {},
               [this, index](const Reply& reply) {
                 if (!reply && !reply.refused()) {
                   return;  // no answer: the app is gone or hangs
                 }
                 const auto refs = read_refs(reply).value_or(std::vector<ObjectRef>{});
                 const std::size_t given = std::min(refs.size(), nodes_[index].children.size());
                 for (std::size_t i = 0; i < given; ++i) {
                   adopt(index, i, refs[i]);
                 }
                 // The toolkit's bridge leaves out of this answer what its child count holds:
                 // the page of a web view, embedded from another process.
                 ask_children_one_by_one(index, given);
               });
  }

  void ask_children_one_by_one(std::size_t index, std::size_t from = 0) {
    for (std::size_t i = from; i < nodes_[index].children.size(); ++i) {
      pipe_.call(nodes_[index].ref, kAccessibleInterface, "GetChildAtIndex",
                 {static_cast<std::int32_t>(i)}, [this, index, i](const Reply& reply) {
                   if (auto ref = read_ref(reply)) {
                     adopt(index, i, std::move(*ref));
                   }
                 });
    }
  }

  void adopt(std::size_t parent, std::size_t i, ObjectRef ref) {
    if (is_null_ref(ref)) {
      return;  // gone since the count was taken
    }
    std::vector<int> path = nodes_[parent].out.path;
    path.push_back(static_cast<int>(i));
    const int depth = nodes_[parent].depth + 1;
    const auto child = static_cast<std::ptrdiff_t>(add(std::move(ref), std::move(path), depth));
    nodes_[parent].children[i] = child;
  }

  // The nodes whose three answers came, reached through such nodes, in tree order.
  void in_tree_order(std::size_t index, std::vector<std::size_t>& order) {
    if (!nodes_[index].complete()) {
      truncated_ = true;
      return;
    }
    order.push_back(index);
    for (const auto child : nodes_[index].children) {
      if (child >= 0) {
        in_tree_order(static_cast<std::size_t>(child), order);
      }
    }
  }

  // The node's role and states, and the questions its role calls for. Text, a value and actions
  // are asked of an element only when it lists their interface: a toolkit's bridge asked for one
  // an element lacks logs a critical warning in the app, and aborts an app run with
  // fatal-criticals.
  void describe(Node& node) {
    node.out.states = state_names_of(node.states);
    node.out.role =
        std::string(web_role(static_cast<AtspiRole>(node.role.value_or(ATSPI_ROLE_UNKNOWN)),
                             has_state(node.out.states, "editable")));
    const std::string_view role = node.out.role;
    const bool wants_text = role != "password" && role_holds_typed_text(role);
    const bool wants_value = is_value_role(role);
    if (wants_text || wants_value || role_gets_ref(role, true)) {
      Node* asked = &node;
      pipe_.call(node.ref, kAccessibleInterface, "GetInterfaces", {},
                 [this, asked, wants_text, wants_value](const Reply& reply) {
                   const auto names = read_texts(reply).value_or(std::vector<std::string>{});
                   const auto lists = [&names](std::string_view name) {
                     return std::find(names.begin(), names.end(), name) != names.end();
                   };
                   asked->has_actions = lists(kActionInterface);
                   if (wants_text && lists(kTextInterface)) {
                     ask_text(*asked);
                   } else if (wants_value && lists(kValueInterface)) {
                     ask_value(*asked);
                   }
                 });
    }
    if (node.out.name.empty() && (role_holds_typed_text(role) || role == "password")) {
      ask_label(node);
    }
  }

  // A secret's text never leaves the helper: a password field is never asked.
  void ask_text(Node& node) {
    Node* asked = &node;
    pipe_.call(
        node.ref, kTextInterface, "GetText", {0, kMaxValueChars}, [asked](const Reply& reply) {
          asked->out.value = Json(nrv::take_chars(read_text(reply).value_or(""), kMaxValueChars));
        });
  }

  void ask_value(Node& node) {
    Node* asked = &node;
    pipe_.get_property(node.ref, kValueInterface, "CurrentValue", [asked](const Reply& reply) {
      if (const auto value = read_number_property(reply)) {
        asked->out.value = Json(*value);
      }
    });
  }

  // The names of the field's labels (see label_name), in order.
  void ask_label(Node& node) {
    Node* asked = &node;
    pipe_.call(node.ref, kAccessibleInterface, "GetRelationSet", {},
               [this, asked](const Reply& reply) {
                 std::vector<ObjectRef> labels;
                 for (auto& relation : read_relations(reply).value_or(std::vector<Relation>{})) {
                   if (relation.type == ATSPI_RELATION_LABELLED_BY) {
                     labels.insert(labels.end(), relation.targets.begin(), relation.targets.end());
                   }
                 }
                 asked->label_names.assign(labels.size(), std::string());
                 for (std::size_t t = 0; t < labels.size(); ++t) {
                   pipe_.get_property(
                       labels[t], kAccessibleInterface, "Name", [asked, t](const Reply& name) {
                         asked->label_names[t] = read_text_property(name).value_or("");
                       });
                 }
               });
  }

  void ask_actions(Node& node) {
    if (!node.has_actions) {
      return;
    }
    Node* asked = &node;
    pipe_.get_property(node.ref, kActionInterface, "NActions", [this, asked](const Reply& reply) {
      const int count = std::clamp(read_int_property(reply).value_or(0), 0, kMostActions);
      asked->action_names.assign(static_cast<std::size_t>(count), std::nullopt);
      for (int i = 0; i < count; ++i) {
        pipe_.call(asked->ref, kActionInterface, "GetName", {i}, [asked, i](const Reply& name) {
          asked->action_names[static_cast<std::size_t>(i)] = read_text(name);
        });
      }
    });
  }

  ElementNode build(std::size_t index) {
    Node& node = nodes_[index];
    ElementNode out = std::move(node.out);
    // Names up to the first the app failed to give, as libatspi's walk read them.
    for (auto& name : node.action_names) {
      if (!name) {
        break;
      }
      if (!name->empty()) {
        out.actions.push_back(std::move(*name));
      }
    }
    for (const auto child : node.children) {
      if (child >= 0 && nodes_[static_cast<std::size_t>(child)].complete()) {
        out.children.push_back(build(static_cast<std::size_t>(child)));
      }
    }
    return out;
  }

  CallPipe& pipe_;
  ObjectRef frame_;
  WalkLimits limits_;
  bool frame_app_answers_get_all_;
  std::deque<Node> nodes_;  // a deque: a node stays where it is while others are added
  int reserved_ = 0;        // nodes added or allowed for
  bool truncated_ = false;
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

// Whether an app of this toolkit answers Properties.GetAll, one question for an element's name,
// description and child count. The toolkits named here do (through the ATK bridge or GDBus);
// Qt's bridge reads a property name from every Properties call, and would read past a GetAll's
// arguments, so any toolkit not named is asked property by property.
bool answers_get_all(const std::optional<std::string>& toolkit) {
  for (const char* known : {"gtk", "gail", "gecko", "chromium", "webkitgtk"}) {
    if (toolkit && g_ascii_strcasecmp(toolkit->c_str(), known) == 0) {
      return true;
    }
  }
  return false;
}

// A connection of our own to an app, closed when dropped.
struct DirectRelease {
  void operator()(DBusConnection* connection) const {
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
  }
};
using DirectConnection = std::unique_ptr<DBusConnection, DirectRelease>;

// A connection to the app at the address it gives for direct calls; none for an address that is
// not a local socket (an app's answer is not to be trusted with where we connect).
DirectConnection open_direct(const std::optional<std::string>& address) {
  if (!address || !address->starts_with("unix:")) {
    return nullptr;
  }
  DBusError error;
  dbus_error_init(&error);
  DirectConnection connection(dbus_connection_open_private(address->c_str(), &error));
  dbus_error_free(&error);
  if (connection) {
    dbus_connection_set_exit_on_disconnect(connection.get(), FALSE);
  }
  return connection;
}

HelperError no_process_error(const WindowInfo& window) {
  return helper_error(
      "ELEMENT_TREE_UNAVAILABLE",
      fmt::format("The window w-{} does not say which process shows it.", window.id),
      "Use a screenshot of the window instead.");
}

HelperError no_tree_error(const WindowInfo& window) {
  return helper_error(
      "ELEMENT_TREE_UNAVAILABLE",
      fmt::format("The window w-{} (\"{}\") shows no element tree: its app does not expose one on "
                  "the accessibility bus.",
                  window.id, window.title),
      "Use a screenshot of the window and points instead.");
}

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
    return std::unexpected(no_process_error(window));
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
  return std::unexpected(no_tree_error(window));
}

std::expected<BusFrame, HelperError> frame_on_bus(const WindowInfo& window,
                                                  Clock::time_point deadline,
                                                  std::chrono::milliseconds call_limit) {
  if (!window.pid) {
    return std::unexpected(no_process_error(window));
  }
  DBusConnection* bus = atspi_get_a11y_bus();
  if (bus == nullptr) {
    return std::unexpected(accessibility_error("The accessibility bus does not answer."));
  }
  CallPipe pipe(bus, deadline, call_limit);
  std::optional<std::vector<ObjectRef>> apps;
  pipe.call(ObjectRef{"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"},
            kAccessibleInterface, "GetChildren", {},
            [&](const Reply& reply) { apps = read_refs(reply); });
  pipe.run();
  if (!apps) {
    return std::unexpected(accessibility_error("The accessibility bus does not answer."));
  }
  std::erase_if(*apps, is_null_ref);
  // The process of each app comes from the bus daemon: no app is spoken to but the window's.
  std::vector<std::optional<std::uint32_t>> pids(apps->size());
  for (std::size_t a = 0; a < apps->size(); ++a) {
    pipe.call(ObjectRef{DBUS_SERVICE_DBUS, DBUS_PATH_DBUS}, DBUS_INTERFACE_DBUS,
              "GetConnectionUnixProcessID", {(*apps)[a].bus_name.c_str()},
              [&pids, a](const Reply& reply) { pids[a] = read_uint(reply); });
  }
  pipe.run();
  struct Candidate {
    ObjectRef app;
    ObjectRef frame;
    std::string name;
    std::optional<Rect> extents;
  };
  std::vector<std::vector<Candidate>> windows_of(apps->size());
  for (std::size_t a = 0; a < apps->size(); ++a) {
    if (!pids[a] || static_cast<std::int64_t>(*pids[a]) != *window.pid) {
      continue;
    }
    const ObjectRef app = (*apps)[a];
    pipe.call(app, kAccessibleInterface, "GetChildren", {}, [&, a, app](const Reply& reply) {
      for (auto& frame : read_refs(reply).value_or(std::vector<ObjectRef>{})) {
        if (!is_null_ref(frame)) {
          windows_of[a].push_back(Candidate{app, std::move(frame), {}, {}});
        }
      }
      for (std::size_t f = 0; f < windows_of[a].size(); ++f) {
        pipe.get_property(windows_of[a][f].frame, kAccessibleInterface, "Name",
                          [&windows_of, a, f](const Reply& name) {
                            windows_of[a][f].name = read_text_property(name).value_or("");
                          });
      }
    });
  }
  pipe.run();
  std::vector<Candidate> candidates;
  for (auto& frames : windows_of) {
    std::move(frames.begin(), frames.end(), std::back_inserter(candidates));
  }
  for (auto& candidate : candidates) {
    if (candidate.name == window.title) {
      pipe.call(candidate.frame, "org.a11y.atspi.Component", "GetExtents",
                {static_cast<std::uint32_t>(ATSPI_COORD_TYPE_SCREEN)},
                [&candidate](const Reply& reply) { candidate.extents = read_rect(reply); });
    }
  }
  pipe.run();
  const Candidate* best = nullptr;
  long best_distance = std::numeric_limits<long>::max();
  for (const auto& candidate : candidates) {
    if (candidate.name != window.title) {
      continue;
    }
    const long d = candidate.extents ? distance(*candidate.extents, window.client)
                                     : std::numeric_limits<long>::max() - 1;
    if (best == nullptr || d < best_distance) {
      best = &candidate;
      best_distance = d;
    }
  }
  if (best == nullptr && candidates.size() == 1) {
    best = &candidates.front();
  }
  if (best == nullptr) {
    return std::unexpected(no_tree_error(window));
  }
  return BusFrame{best->app, best->frame};
}

WalkResult walk_tree(const BusFrame& found, const WalkLimits& limits,
                     std::chrono::milliseconds call_limit) {
  CallPipe pipe(atspi_get_a11y_bus(), limits.deadline, call_limit);
  std::optional<std::string> address;
  std::optional<std::string> toolkit;
  pipe.call(found.app, "org.a11y.atspi.Application", "GetApplicationBusAddress", {},
            [&](const Reply& reply) { address = read_text(reply); });
  pipe.get_property(found.app, "org.a11y.atspi.Application", "ToolkitName",
                    [&](const Reply& reply) { toolkit = read_text_property(reply); });
  pipe.run();
  const DirectConnection direct = open_direct(address);
  if (direct) {
    pipe.route_directly(found.frame.bus_name, direct.get());
  }
  return PipedWalk(pipe, found.frame, limits, answers_get_all(toolkit)).run();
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

ObjectRef object_of(AtspiAccessible* accessible) {
  const auto* object = reinterpret_cast<const AtspiObject*>(accessible);
  if (object == nullptr || object->app == nullptr || object->app->bus_name == nullptr ||
      object->path == nullptr) {
    return {};
  }
  return ObjectRef{object->app->bus_name, object->path};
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
