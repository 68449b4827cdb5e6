#include "accessible_tree.hpp"

#include <atspi/atspi.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <limits>
#include <map>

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

constexpr auto kMaxValueChars = static_cast<std::int32_t>(kMaxReportedValueChars);

// How long one libatspi call may wait, as connect_accessibility was told.
std::chrono::milliseconds g_call_limit{3'000};

// libatspi asks one question at a time and waits for each answer as long as its timeout says:
// before a question its timeout is cut to what is left of the deadline, so that an app that
// never answers costs a read its deadline rather than the call limit once a question. False
// once the deadline has passed: no question is asked then.
bool within(Clock::time_point deadline) {
  const auto now = Clock::now();
  if (now >= deadline) {
    return false;
  }
  const auto left = deadline == Clock::time_point::max()
                        ? g_call_limit
                        : std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
  const int ms = static_cast<int>(std::min(left, g_call_limit).count());
  atspi_set_timeout(ms, ms);
  return true;
}

HelperError accessibility_error(std::string message) {
  return helper_error("ACCESSIBILITY_UNAVAILABLE", std::move(message),
                      "Check that the desktop's accessibility bus (at-spi) is running.");
}

std::string take_text(gchar* raw) {
  GCharPtr owned(raw);
  return owned ? std::string(owned.get()) : std::string();
}

// The first characters of a text box's text to ask for: asking past the end, Gecko and Qt
// answer nothing at all (GTK clips the range), and an end of -1 would fetch a whole document.
std::int32_t text_end(std::int32_t character_count) {
  return std::clamp(character_count, 0, kMaxValueChars);
}

// Whether the element's text is what a person reads of it: an element of page text with no name
// (Gecko's paragraphs and text leaves carry their words as text, not as a name), or a button or
// link named by its words. Gecko works out such a name from its page text, which it holds only
// once something has asked for page text: asked before then, a page's "Sign in" button answers
// no name, yet its text says it.
bool text_is_its_name(std::string_view role) {
  return role == "text" || role == "paragraph" || role == "heading" || role == "caption" ||
         role == "status" || role == "alert" || role == "generic" || role == "cell" ||
         role == "listitem" || role == "blockquote" || role == "definition" || role == "term" ||
         role == "button" || role == "link";
}

// AT-SPI's state names for a state bit set (bit N is state N), sorted, with "disabled" for an
// element that reports neither enabled nor sensitive: GTK 4 reports only "sensitive" and
// LibreOffice's paragraphs only "enabled" on elements a person uses.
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
  if ((bits >> ATSPI_STATE_ENABLED & 1U) == 0 && (bits >> ATSPI_STATE_SENSITIVE & 1U) == 0) {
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
    const gint count = text ? atspi_text_get_character_count(text.get(), error.out()) : 0;
    std::string content =
        text && !error ? take_text(atspi_text_get_text(text.get(), 0, text_end(count), error.out()))
                       : "";
    return Json(error ? std::string() : reported_value(content));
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

// Whether the element is out of sight, so that its insides are not read: visible yet not showing,
// where its toolkit says which elements show, or not showing inside a menu. GTK 4 sets "showing"
// on no element below the window, and there every element counts as shown.
bool hidden_by_states(const std::vector<std::string>& states, bool toolkit_reports_showing,
                      bool in_menu) {
  // Visible but not showing: a closed menu's items, a tab page behind another. An element that
  // reports no such state at all (a web view's socket to its page) says nothing of its sight,
  // except in a menu, which holds no such socket: there a toolkit that clears "visible" too
  // (LibreOffice) marks the items of a closed menu.
  if (!toolkit_reports_showing || has_state(states, "showing")) {
    return false;
  }
  return in_menu || has_state(states, "visible");
}

bool is_menu_role(std::optional<AtspiRole> role) {
  return role == ATSPI_ROLE_MENU || role == ATSPI_ROLE_POPUP_MENU;
}

// What the scrolling rule needs of an element above one out of sight.
struct Sight {
  std::optional<std::uint32_t> role;
  bool showing = false;
};

// Whether an element out of sight is merely scrolled away, an element of a shown web page or an
// item of a shown list in a pane: the person scrolls to it, so it is read with its insides. What
// lies in a menu, a combo box or a tab is out of sight because it is closed or behind another,
// however it is scrolled. `above(n)` is the element's nth ancestor, its parent first; nothing
// past the top.
template <typename Above>
bool scrolled_away(std::optional<std::uint32_t> role, Above&& above) {
  const auto is = [](const std::optional<std::uint32_t>& r, AtspiRole wanted) {
    return r && *r == static_cast<std::uint32_t>(wanted);
  };
  const auto closes = [&is](const std::optional<std::uint32_t>& r) {
    return !r || is(r, ATSPI_ROLE_MENU) || is(r, ATSPI_ROLE_POPUP_MENU) ||
           is(r, ATSPI_ROLE_MENU_BAR) || is(r, ATSPI_ROLE_MENU_ITEM) ||
           is(r, ATSPI_ROLE_COMBO_BOX) || is(r, ATSPI_ROLE_PAGE_TAB) ||
           is(r, ATSPI_ROLE_PAGE_TAB_LIST);
  };
  // An item of a list or table: a page's paragraphs below the fold are not items to scroll to.
  const auto lists = [&is](const std::optional<std::uint32_t>& r) {
    return is(r, ATSPI_ROLE_LIST_BOX) || is(r, ATSPI_ROLE_LIST) || is(r, ATSPI_ROLE_TABLE) ||
           is(r, ATSPI_ROLE_TREE) || is(r, ATSPI_ROLE_TREE_TABLE);
  };
  const std::optional<Sight> parent = above(0);
  if (closes(role) || !parent) {
    return false;
  }
  // Inside a shown web page, what does not show lies above or below the view: a page hides
  // what it closes by leaving it out or making it invisible. Gecko, besides, marks a page's
  // every element as not showing until it has worked out what its view holds, which it does
  // only once asked: the first read of a freshly loaded page would otherwise skip the insides
  // of the form at its top.
  for (int up = 0;; ++up) {
    const std::optional<Sight> at = above(up);
    if (!at || closes(at->role)) {
      break;
    }
    if (is(at->role, ATSPI_ROLE_DOCUMENT_WEB)) {
      if (at->showing) {
        return true;
      }
      break;
    }
  }
  if (!lists(parent->role)) {
    return false;
  }
  for (int up = 0;; ++up) {
    const std::optional<Sight> at = above(up);
    if (!at || closes(at->role) || !at->showing) {
      return false;
    }
    if (is(at->role, ATSPI_ROLE_SCROLL_PANE) || is(at->role, ATSPI_ROLE_VIEWPORT)) {
      return true;
    }
  }
}

// Whether the app's toolkit marks the elements that show. GTK 4 (4.8) does not.
bool reports_showing(const std::optional<std::string>& toolkit,
                     const std::optional<std::string>& version) {
  const bool gtk = toolkit && g_ascii_strcasecmp(toolkit->c_str(), "gtk") == 0;
  return !(gtk && version && version->starts_with("4."));
}

struct Toolkit {
  bool reports_showing = true;
  // GTK 4 gives positions within the window whatever coordinates are asked for.
  bool window_relative = false;
};

Toolkit toolkit_of(AtspiAccessible* node) {
  AccessiblePtr app(atspi_accessible_get_application(node, nullptr));
  if (!app) {
    return {};
  }
  ErrorSlot error;
  const std::optional<std::string> name =
      take_text(atspi_accessible_get_toolkit_name(app.get(), error.out()));
  error.clear();
  const std::optional<std::string> version =
      take_text(atspi_accessible_get_toolkit_version(app.get(), error.out()));
  const bool shows = reports_showing(name, version);
  return Toolkit{shows, !shows};
}

// Where the window of an element of a window-relative toolkit stands on the screen: the X
// window of the element's process whose title is its frame's name, nearest its frame's size.
std::optional<Rect> window_origin_of(AtspiAccessible* node) {
  AccessiblePtr frame(static_cast<AtspiAccessible*>(g_object_ref(node)));
  for (int depth = 0; depth < 64; ++depth) {
    ErrorSlot error;
    AccessiblePtr parent(atspi_accessible_get_parent(frame.get(), error.out()));
    if (!parent || error) {
      return std::nullopt;
    }
    error.clear();
    if (atspi_accessible_get_role(parent.get(), error.out()) == ATSPI_ROLE_APPLICATION) {
      break;
    }
    frame = std::move(parent);
  }
  ErrorSlot error;
  const auto pid = atspi_accessible_get_process_id(frame.get(), error.out());
  error.clear();
  const std::string name =
      reported_name(take_text(atspi_accessible_get_name(frame.get(), error.out())));
  GObjectPtr<AtspiComponent> component(atspi_accessible_get_component_iface(frame.get()));
  error.clear();
  std::unique_ptr<AtspiRect, GFreeRelease> size(
      component ? atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_WINDOW, error.out())
                : nullptr);
  auto desktop = XDesktop::open();
  if (!desktop) {
    return std::nullopt;
  }
  std::optional<Rect> best;
  long best_distance = std::numeric_limits<long>::max();
  for (const auto& window : desktop->list_windows()) {
    if (!window.pid || *window.pid != static_cast<std::int64_t>(pid) ||
        reported_name(window.title) != name) {
      continue;
    }
    const long d = size ? std::labs(window.client.width - size->width) +
                              std::labs(window.client.height - size->height)
                        : 0;
    if (!best || d < best_distance) {
      best = window.client;
      best_distance = d;
    }
  }
  return best;
}

// An element's place on the screen.
std::optional<Rect> extents_of(AtspiAccessible* node) {
  GObjectPtr<AtspiComponent> component(atspi_accessible_get_component_iface(node));
  ErrorSlot error;
  std::unique_ptr<AtspiRect, GFreeRelease> rect(
      component ? atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, error.out())
                : nullptr);
  if (!rect || error) {
    return std::nullopt;
  }
  Rect out{rect->x, rect->y, rect->width, rect->height};
  if (toolkit_of(node).window_relative) {
    if (const auto origin = window_origin_of(node)) {
      out.x += origin->x;
      out.y += origin->y;
    }
  }
  return out;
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
  out.name = reported_name(take_text(atspi_accessible_get_name(node, error.out())));
  error.clear();
  out.description = reported_name(take_text(atspi_accessible_get_description(node, error.out())));
  out.states = state_names(node);
  out.role =
      std::string(web_role(error ? ATSPI_ROLE_UNKNOWN : role, has_state(out.states, "editable")));
  out.value = value_of(node, out.role);
  if (out.name.empty() && (role_holds_typed_text(out.role) || out.role == "password")) {
    out.name = reported_name(label_name(node));
  }
  if (out.name.empty() && text_is_its_name(out.role)) {
    GObjectPtr<AtspiText> text(atspi_accessible_get_text_iface(node));
    error.clear();
    const gint count = text ? atspi_text_get_character_count(text.get(), error.out()) : 0;
    if (text && !error && count > 0) {
      out.name = reported_name(
          take_text(atspi_text_get_text(text.get(), 0, text_end(count), error.out())));
    }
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
// for as soon as its child count and states are known, unless it is hidden. What only some
// elements need (a text box's text and label, a value, a text leaf's words, the actions of those
// given refs) is asked in a second and third round.
//
// The node budget is spent from the top of the window down: an element with many children (a
// long page's paragraphs) gives its first ones at once and the rest in later rounds, each taken
// where the document is earliest, so that a form at the top of a page is read before the tail of
// its thousands of paragraphs.
class PipedWalk {
 public:
  PipedWalk(CallPipe& pipe, ObjectRef frame, const WalkLimits& limits,
            bool frame_app_answers_get_all, bool toolkit_reports_showing)
      : pipe_(pipe),
        frame_(std::move(frame)),
        limits_(limits),
        frame_app_answers_get_all_(frame_app_answers_get_all),
        toolkit_reports_showing_(toolkit_reports_showing) {}

  WalkResult run() {
    add(frame_, {}, 0, -1);
    read_in_document_order();
    std::vector<std::size_t> order;
    in_tree_order(0, order);
    for (const std::size_t index : order) {
      describe(nodes_[index]);
    }
    if (!pipe_.run()) {
      truncated_ = true;
    }
    ask_blank_text_again(order);
    give_refs(order);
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
  // cells, a page's paragraphs) are asked for one by one, a round's share at a time.
  static constexpr int kChildrenAtOnce = 256;
  static constexpr int kChildrenPerRound = 64;
  // More actions than any control has: an app that claims millions is not asked for them all.
  static constexpr int kMostActions = 64;
  // Rounds of asking again for text that came back blank (see ask_blank_text_again).
  static constexpr int kMostTextRounds = 4;

  struct Node {
    ObjectRef ref;
    int depth = 0;
    std::ptrdiff_t parent = -1;
    int answers = 0;  // of the three every element is asked
    std::optional<std::uint32_t> role;
    std::uint64_t states = 0;
    bool states_known = false;
    std::optional<int> child_count;
    bool expanded = false;      // its children were weighed (asked, or skipped as hidden)
    bool out_of_sight = false;  // visible yet not showing
    bool hidden = false;        // out of sight, and not by scrolling: its insides are not read
    int count = 0;              // children it says it has
    std::vector<std::ptrdiff_t> children;  // indexes of the nodes, in child order; -1: gone
    std::vector<ObjectRef> labels;
    std::vector<std::string> label_names;
    std::vector<std::optional<std::string>> action_names;
    bool has_actions = false;  // it lists the action interface
    bool text_asked = false;   // its text was asked for, as its value or as its words
    bool text_as_value = false;
    ElementNode out;

    bool complete() const { return answers == 3; }
    bool more_children() const { return static_cast<int>(children.size()) < count; }
  };

  // An answer that never came (not a refusal) leaves the read incomplete: an app that hangs
  // must not read as a complete, empty window.
  void note_silence(const Reply& reply) {
    if (!reply && !reply.refused()) {
      truncated_ = true;
    }
  }

  std::size_t add(ObjectRef ref, std::vector<int> path, int depth, std::ptrdiff_t parent) {
    const std::size_t index = nodes_.size();
    Node& node = nodes_.emplace_back();
    node.ref = std::move(ref);
    node.depth = depth;
    node.parent = parent;
    node.out.path = std::move(path);
    node.out.object = node.ref;
    ++reserved_;
    if (node.ref.bus_name != frame_.bus_name || !frame_app_answers_get_all_) {
      ask_properties_one_by_one(index);
    } else {
      ask_properties_at_once(index);
    }
    pipe_.call(node.ref, kAccessibleInterface, "GetRole", {}, [this, index](const Reply& reply) {
      note_silence(reply);
      nodes_[index].role = read_uint(reply);
      ++nodes_[index].answers;
      if (nodes_[index].role == static_cast<std::uint32_t>(ATSPI_ROLE_DOCUMENT_WEB)) {
        ask_for_page_text(nodes_[index].ref);
      }
    });
    pipe_.call(node.ref, kAccessibleInterface, "GetState", {}, [this, index](const Reply& reply) {
      note_silence(reply);
      const auto words = read_uints(reply).value_or(std::vector<std::uint32_t>{});
      Node& answered = nodes_[index];
      answered.states = (words.size() > 0 ? words[0] : 0U) |
                        (words.size() > 1 ? std::uint64_t{words[1]} << 32 : 0U);
      answered.states_known = true;
      ++answered.answers;
      expand(index);
    });
    return index;
  }

  // Gecko gathers a page's text (its paragraphs' words, the names of its buttons and labels)
  // only once a question needs it, and answers that first question and those after it with
  // nothing until the text has come in. Asked of the page as soon as it is found, the text comes
  // in while its elements are walked, before their words are asked for.
  void ask_for_page_text(const ObjectRef& page) {
    pipe_.call(page, kAccessibleInterface, "GetInterfaces", {}, [this, page](const Reply& reply) {
      const auto names = read_texts(reply).value_or(std::vector<std::string>{});
      if (std::find(names.begin(), names.end(), kTextInterface) != names.end()) {
        // The question is what counts: its answer is not needed.
        pipe_.get_property(page, kTextInterface, "CharacterCount", [](const Reply&) {});
      }
    });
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
                 note_silence(reply);
                 if (!properties) {
                   ++answered.answers;  // read as an element that says nothing of itself
                   answered.child_count = 0;
                   return;
                 }
                 answered.out.name = reported_name(properties->name.value_or(""));
                 answered.out.description = reported_name(properties->description.value_or(""));
                 ++answered.answers;
                 answered.child_count = properties->child_count.value_or(0);
                 expand(index);
               });
  }

  void ask_properties_one_by_one(std::size_t index) {
    const ObjectRef ref = nodes_[index].ref;
    pipe_.get_property(ref, kAccessibleInterface, "Name", [this, index](const Reply& reply) {
      nodes_[index].out.name = reported_name(read_text_property(reply).value_or(""));
    });
    pipe_.get_property(ref, kAccessibleInterface, "Description", [this, index](const Reply& reply) {
      nodes_[index].out.description = reported_name(read_text_property(reply).value_or(""));
    });
    pipe_.get_property(ref, kAccessibleInterface, "ChildCount", [this, index](const Reply& reply) {
      note_silence(reply);
      ++nodes_[index].answers;
      nodes_[index].child_count = read_int_property(reply).value_or(0);
      expand(index);
    });
  }

  // Weighs the element's children once its child count and states are both known.
  void expand(std::size_t index) {
    Node& node = nodes_[index];
    if (node.expanded || !node.child_count || !node.states_known) {
      return;
    }
    node.expanded = true;
    // Only the frame's own app is judged by its toolkit's marks: an embedded page (a web view's
    // web process) is another toolkit.
    node.out_of_sight = node.depth > 0 && node.ref.bus_name == frame_.bus_name &&
                        hidden_by_states(state_names_of(node.states), toolkit_reports_showing_,
                                         parent_is_menu(node));
    node.hidden = node.out_of_sight && !scrolled_away(node);
    if (*node.child_count <= 0 || node.hidden) {
      return;  // what is out of sight is read as itself, without its insides
    }
    if (node.depth >= limits_.max_depth) {
      truncated_ = true;
      return;
    }
    node.count = *node.child_count;
    if (node.count > kChildrenAtOnce) {
      take_children(index, kChildrenPerRound);
      return;
    }
    const int allowed = std::min(node.count, limits_.max_nodes - reserved_);
    if (allowed < node.count) {
      truncated_ = true;
      node.count = std::max(allowed, 0);
    }
    if (allowed <= 0) {
      return;
    }
    reserved_ += allowed;
    node.children.assign(static_cast<std::size_t>(allowed), -1);
    pipe_.call(node.ref, kAccessibleInterface, "GetChildren", {},
               [this, index](const Reply& reply) {
                 if (!reply && !reply.refused()) {
                   truncated_ = true;
                   return;  // no answer: the app is gone or hangs
                 }
                 const auto refs = read_refs(reply).value_or(std::vector<ObjectRef>{});
                 const std::size_t given = std::min(refs.size(), nodes_[index].children.size());
                 for (std::size_t i = 0; i < given; ++i) {
                   adopt(index, i, refs[i]);
                 }
                 // The toolkit's bridge leaves out of this answer what its child count holds:
                 // the page of a web view, embedded from another process.
                 ask_children_one_by_one(index, given, nodes_[index].children.size());
               });
  }

  // Takes up to `wanted` more of a many-childed element's children, as the budget allows.
  void take_children(std::size_t index, int wanted) {
    Node& node = nodes_[index];
    const int from = static_cast<int>(node.children.size());
    const int allowed = std::min({wanted, node.count - from, limits_.max_nodes - reserved_});
    if (allowed <= 0) {
      return;
    }
    reserved_ += allowed;
    node.children.resize(static_cast<std::size_t>(from + allowed), -1);
    ask_children_one_by_one(index, static_cast<std::size_t>(from),
                            static_cast<std::size_t>(from + allowed));
  }

  void ask_children_one_by_one(std::size_t index, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      pipe_.call(nodes_[index].ref, kAccessibleInterface, "GetChildAtIndex",
                 {static_cast<std::int32_t>(i)}, [this, index, i](const Reply& reply) {
                   note_silence(reply);
                   if (auto ref = read_ref(reply)) {
                     adopt(index, i, std::move(*ref));
                   }
                 });
    }
  }

  // Runs the pipe until the tree is read or the budget is spent, giving each later round to the
  // element whose next child comes first in the document.
  void read_in_document_order() {
    while (true) {
      if (!pipe_.run()) {
        truncated_ = true;
        return;
      }
      const Node* earliest = nullptr;
      std::size_t earliest_index = 0;
      std::vector<int> earliest_place;
      for (std::size_t i = 0; i < nodes_.size(); ++i) {
        const Node& node = nodes_[i];
        if (!node.more_children()) {
          continue;
        }
        std::vector<int> place = node.out.path;
        place.push_back(static_cast<int>(node.children.size()));
        if (earliest == nullptr || place < earliest_place) {
          earliest = &node;
          earliest_index = i;
          earliest_place = std::move(place);
        }
      }
      if (earliest == nullptr) {
        return;
      }
      if (reserved_ >= limits_.max_nodes) {
        truncated_ = true;
        return;
      }
      take_children(earliest_index, kChildrenPerRound);
    }
  }

  void adopt(std::size_t parent, std::size_t i, ObjectRef ref) {
    if (is_null_ref(ref)) {
      return;  // gone since the count was taken
    }
    std::vector<int> path = nodes_[parent].out.path;
    path.push_back(static_cast<int>(i));
    const int depth = nodes_[parent].depth + 1;
    const auto child = static_cast<std::ptrdiff_t>(
        add(std::move(ref), std::move(path), depth, static_cast<std::ptrdiff_t>(parent)));
    nodes_[parent].children[i] = child;
  }

  bool scrolled_away(const Node& node) const {
    constexpr std::uint64_t kShowing = std::uint64_t{1} << ATSPI_STATE_SHOWING;
    std::vector<const Node*> line;
    for (std::ptrdiff_t at = node.parent; at >= 0;
         at = nodes_[static_cast<std::size_t>(at)].parent) {
      line.push_back(&nodes_[static_cast<std::size_t>(at)]);
    }
    return desktop::scrolled_away(node.role, [&line](int up) -> std::optional<Sight> {
      if (static_cast<std::size_t>(up) >= line.size()) {
        return std::nullopt;
      }
      const Node& above = *line[static_cast<std::size_t>(up)];
      return Sight{above.role, (above.states & kShowing) != 0};
    });
  }

  // Whether the node is left out of the read: an item of a closed menu (a menu's child that is
  // not showing) is nothing a person sees, and an app's menus hold hundreds of them.
  bool left_out(const Node& node) const {
    if (!node.hidden || node.parent < 0) {
      return false;
    }
    return parent_is_menu(node);
  }

  bool parent_is_menu(const Node& node) const {
    if (node.parent < 0) {
      return false;
    }
    const auto& role = nodes_[static_cast<std::size_t>(node.parent)].role;
    return role && is_menu_role(static_cast<AtspiRole>(*role));
  }

  // Whether the element itself does not show, where its toolkit says which elements show: a
  // toolbar's buttons that did not fit, a list's items scrolled away. Its insides may still be
  // read (an element that reports no states at all may hold a web view's page).
  bool not_showing(const Node& node) const {
    constexpr std::uint64_t kShowing = std::uint64_t{1} << ATSPI_STATE_SHOWING;
    return toolkit_reports_showing_ && node.depth > 0 && node.ref.bus_name == frame_.bus_name &&
           (node.states & kShowing) == 0;
  }

  // Whether the element is the text area a person types into, empty or not: editable, and not a
  // part (a paragraph) of a larger editable element.
  bool typed_into(const Node& node) const {
    constexpr std::uint64_t kEditable = std::uint64_t{1} << ATSPI_STATE_EDITABLE;
    return (node.states & kEditable) != 0 &&
           (node.parent < 0 ||
            (nodes_[static_cast<std::size_t>(node.parent)].states & kEditable) == 0);
  }

  // The nodes whose three answers came, reached through such nodes, in tree order.
  void in_tree_order(std::size_t index, std::vector<std::size_t>& order) {
    if (left_out(nodes_[index])) {
      return;
    }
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
    const bool wants_words = node.out.name.empty() && text_is_its_name(role);
    if (wants_text || wants_value || wants_words || role_gets_ref(role, true) || typed_into(node)) {
      Node* asked = &node;
      pipe_.call(node.ref, kAccessibleInterface, "GetInterfaces", {},
                 [this, asked, wants_text, wants_value, wants_words](const Reply& reply) {
                   const auto names = read_texts(reply).value_or(std::vector<std::string>{});
                   const auto lists = [&names](std::string_view name) {
                     return std::find(names.begin(), names.end(), name) != names.end();
                   };
                   asked->has_actions = lists(kActionInterface);
                   if ((wants_text || wants_words) && lists(kTextInterface)) {
                     ask_text(*asked, wants_text);
                   } else if (wants_value && lists(kValueInterface)) {
                     ask_value(*asked);
                   }
                 });
    }
    if (node.out.name.empty() && (role_holds_typed_text(role) || role == "password")) {
      ask_label(node);
    }
  }

  // A text box's text as its value, or a text leaf's words as its name. A secret's text never
  // leaves the helper: a password field is never asked.
  void ask_text(Node& node, bool as_value) {
    node.text_asked = true;
    node.text_as_value = as_value;
    Node* asked = &node;
    pipe_.get_property(node.ref, kTextInterface, "CharacterCount",
                       [this, asked, as_value](const Reply& count) {
                         const std::int32_t end = text_end(read_int_property(count).value_or(0));
                         if (end == 0) {
                           if (as_value) {
                             asked->out.value = Json(std::string());
                           }
                           return;
                         }
                         pipe_.call(asked->ref, kTextInterface, "GetText", {0, end},
                                    [asked, as_value](const Reply& reply) {
                                      const std::string text = read_text(reply).value_or("");
                                      if (as_value) {
                                        asked->out.value = Json(reported_value(text));
                                      } else {
                                        asked->out.name = reported_name(text);
                                      }
                                    });
                       });
  }

  bool text_blank(const Node& node) const {
    return node.text_asked &&
           (node.text_as_value ? node.out.value == Json(std::string()) : node.out.name.empty());
  }

  // Gecko holds a page's text only once something asks for it: the first question answers
  // nothing and starts it gathering the text of every element, which comes in while the read
  // goes on. The elements whose text came back blank are asked again, as long as a round of
  // asking brings more of it.
  void ask_blank_text_again(const std::vector<std::size_t>& order) {
    std::vector<Node*> blank;
    for (const std::size_t index : order) {
      if (text_blank(nodes_[index])) {
        blank.push_back(&nodes_[index]);
      }
    }
    for (int round = 0; round < kMostTextRounds && !blank.empty(); ++round) {
      for (Node* node : blank) {
        ask_text(*node, node->text_as_value);
      }
      if (!pipe_.run()) {
        truncated_ = true;
        return;
      }
      const std::size_t before = blank.size();
      std::erase_if(blank, [this](const Node* node) { return !text_blank(*node); });
      if (blank.size() == before) {
        return;
      }
    }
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
    pipe_.call(
        node.ref, kAccessibleInterface, "GetRelationSet", {}, [this, asked](const Reply& reply) {
          std::vector<ObjectRef> labels;
          for (auto& relation : read_relations(reply).value_or(std::vector<Relation>{})) {
            if (relation.type == ATSPI_RELATION_LABELLED_BY) {
              labels.insert(labels.end(), relation.targets.begin(), relation.targets.end());
            }
          }
          asked->label_names.assign(labels.size(), std::string());
          asked->labels = labels;
          for (std::size_t t = 0; t < labels.size(); ++t) {
            pipe_.get_property(
                labels[t], kAccessibleInterface, "Name", [asked, t](const Reply& name) {
                  asked->label_names[t] = reported_name(read_text_property(name).value_or(""));
                });
          }
        });
  }

  // The name of the nearest named element above the node.
  const std::string* named_ancestor(const Node& node) const {
    for (std::ptrdiff_t at = node.parent; at >= 0;
         at = nodes_[static_cast<std::size_t>(at)].parent) {
      const std::string& name = nodes_[static_cast<std::size_t>(at)].out.name;
      if (!name.empty()) {
        return &name;
      }
    }
    return nullptr;
  }

  // The name read of the element in this tree; empty for one not read.
  const std::string& name_in_tree(const ObjectRef& ref) {
    if (names_by_ref_.empty()) {
      for (const Node& node : nodes_) {
        names_by_ref_.emplace(std::pair(node.ref.bus_name, node.ref.path), &node.out.name);
      }
    }
    static const std::string kNone;
    const auto found = names_by_ref_.find(std::pair(ref.bus_name, ref.path));
    return found != names_by_ref_.end() ? *found->second : kNone;
  }

  bool inside_unseen(const Node& node) const {
    return node.out_of_sight ||
           (node.parent >= 0 && inside_unseen(nodes_[static_cast<std::size_t>(node.parent)]));
  }

  // Refs, up to the cap: first to the shown elements a person acts on (the text area they type
  // into among them), then to the shown text they read (not a label that only repeats the name
  // of the control it sits in), then to what does not show; each in tree order.
  void give_refs(const std::vector<std::size_t>& order) {
    std::array<std::vector<Node*>, 3> tiers;
    for (const std::size_t index : order) {
      Node& node = nodes_[index];
      if (!node.label_names.empty() && node.out.name.empty()) {
        for (std::size_t t = 0; t < node.label_names.size() && node.out.name.empty(); ++t) {
          node.out.name = node.label_names[t];
          // Gecko names a label by its words, which it may not hold yet when first asked: the
          // label read in the tree has them as its text.
          if (node.out.name.empty()) {
            node.out.name = name_in_tree(node.labels[t]);
          }
        }
      }
      // A field inside its label (HTML's <label>User name <input></label>) is named by it. Gecko
      // tells which label names a field only once asked, as it does the field's name.
      if (node.out.name.empty() && node.parent >= 0 &&
          (role_holds_typed_text(node.out.role) || node.out.role == "password")) {
        const Node& parent = nodes_[static_cast<std::size_t>(node.parent)];
        if (parent.role == static_cast<std::uint32_t>(ATSPI_ROLE_LABEL)) {
          node.out.name = parent.out.name;
        }
      }
      const std::string& role = node.out.role;
      const bool named = !node.out.name.empty();
      const bool area = typed_into(node);
      if (!area && !role_gets_ref(role, named)) {
        continue;
      }
      // An unnamed, empty menu or list (a web page's unused popups) offers nothing to act on.
      if (!named && node.children.empty() &&
          (role == "menu" || role == "listbox" || role == "tree")) {
        continue;
      }
      const bool actable = area || role_is_actable(role);
      if (!actable) {
        const std::string* above = named_ancestor(node);
        // GTK 4 names a button by its label twice over ("7 7"): a label inside it still only
        // repeats it.
        if (above != nullptr && above->find(node.out.name) != std::string::npos) {
          continue;
        }
      }
      tiers[inside_unseen(node) || not_showing(node) ? 2 : actable ? 0 : 1].push_back(&node);
    }
    int refs = 0;
    for (auto& tier : tiers) {
      for (Node* node : tier) {
        if (refs >= limits_.max_refs) {
          return;
        }
        node->out.wants_ref = true;
        ++refs;
        ask_actions(*node);
      }
    }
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
      const Node* read = child >= 0 ? &nodes_[static_cast<std::size_t>(child)] : nullptr;
      if (read != nullptr && read->complete() && !left_out(*read)) {
        out.children.push_back(build(static_cast<std::size_t>(child)));
      }
    }
    return out;
  }

  CallPipe& pipe_;
  ObjectRef frame_;
  WalkLimits limits_;
  bool frame_app_answers_get_all_;
  bool toolkit_reports_showing_;
  std::deque<Node> nodes_;  // a deque: a node stays where it is while others are added
  int reserved_ = 0;        // nodes added or allowed for
  std::map<std::pair<std::string, std::string>, const std::string*> names_by_ref_;
  bool truncated_ = false;
};

struct Finder {
  WalkLimits limits;
  const std::vector<StateCondition>& conditions;
  std::size_t wanted;  // one more than the limit, to tell whether there were more
  bool showing_only = false;
  bool toolkit_reports_showing = true;
  int nodes = 0;
  bool truncated = false;
  std::vector<ElementNode> matches;

  // Whether the deadline or the node budget is spent: the visit, and every loop over children,
  // stops there (an app can claim billions of children).
  bool spent() {
    if (nodes >= limits.max_nodes || !within(limits.deadline)) {
      truncated = true;
      return true;
    }
    return false;
  }

  // An element the visit went through, its role asked only when the rule of sight needs it.
  struct Passed {
    AtspiAccessible* node;
    bool showing;
    std::optional<std::optional<std::uint32_t>> role;
  };
  std::vector<Passed> line;  // from the frame down to the parent of the element visited

  std::optional<std::uint32_t> role_of(AtspiAccessible* node) {
    ErrorSlot error;
    const AtspiRole role = atspi_accessible_get_role(node, error.out());
    if (error) {
      return std::nullopt;
    }
    return static_cast<std::uint32_t>(role);
  }

  // Whether what the element holds may show though it does not: judged as the snapshot judges
  // it, so that GTK 4 (no "showing" below the window) is read, and what is scrolled away is.
  bool holds_nothing_shown(AtspiAccessible* node, const std::vector<std::string>& states) {
    if (!toolkit_reports_showing || has_state(states, "showing")) {
      return false;
    }
    // Only an element that reports neither state asks what it lies in.
    bool in_menu = false;
    if (!has_state(states, "visible") && !line.empty()) {
      const auto parent_role = role_of(line.back().node);
      in_menu = parent_role && is_menu_role(static_cast<AtspiRole>(*parent_role));
    }
    if (!hidden_by_states(states, toolkit_reports_showing, in_menu)) {
      return false;
    }
    return !scrolled_away(role_of(node), [this](int up) -> std::optional<Sight> {
      if (static_cast<std::size_t>(up) >= line.size() || spent()) {
        return std::nullopt;
      }
      Passed& at = line[line.size() - 1 - static_cast<std::size_t>(up)];
      if (!at.role) {
        at.role = role_of(at.node);
      }
      return Sight{*at.role, at.showing};
    });
  }

  void visit(AtspiAccessible* node, const std::vector<int>& path, int depth) {
    if (matches.size() >= wanted || spent()) {
      return;
    }
    ++nodes;
    const auto states = state_names(node);
    if (spent()) {
      return;  // the node never said what it is
    }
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
    if (showing_only && depth > 0 && holds_nothing_shown(node, states)) {
      return;
    }
    if (spent()) {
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
      if (spent()) {
        return;
      }
      error.clear();
      AccessiblePtr child(atspi_accessible_get_child_at_index(node, i, error.out()));
      if (!child || error) {
        continue;
      }
      std::vector<int> child_path = path;
      child_path.push_back(i);
      line.push_back(Passed{node, has_state(states, "showing"), std::nullopt});
      visit(child.get(), child_path, depth + 1);
      line.pop_back();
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

// A window of an app that is on the accessibility bus but shows no frame for it.
HelperError no_tree_error(const WindowInfo& window) {
  return helper_error(
      "ELEMENT_TREE_UNAVAILABLE",
      fmt::format("The window w-{} (\"{}\") shows no element tree: its app offers none for this "
                  "window on the accessibility bus.",
                  window.id, window.title),
      "Use a screenshot of the window and points instead.");
}

// A window whose app is not on the accessibility bus at all: most often one started before
// assistive technologies were on (toolkits decide at their start whether to expose a tree).
HelperError app_not_on_bus_error(const WindowInfo& window) {
  return helper_error(
      "ELEMENT_TREE_UNAVAILABLE",
      fmt::format("The window w-{} (\"{}\") shows no element tree: its app is not on the "
                  "accessibility bus, most likely because it was started before assistive "
                  "technologies were on. Read it from its picture, or open it again with "
                  "launch_app.",
                  window.id, window.title),
      "Use a screenshot of the window and points, or open the app again with launch_app.");
}

long distance(const Rect& a, const Rect& b) {
  return std::labs(a.x - b.x) + std::labs(a.y - b.y) + std::labs(a.width - b.width) +
         std::labs(a.height - b.height);
}

}  // namespace

std::string reported_name(std::string_view raw) {
  // Blanks (menu items' trailing spaces, a label's line break) and the object replacement
  // character that stands for a child inside its parent's text.
  std::string cleaned;
  cleaned.reserve(std::min(raw.size(), kMaxNameChars * 4 + 8));
  constexpr std::string_view kReplacement = "\xEF\xBF\xBC";
  for (std::size_t i = 0; i < raw.size() && cleaned.size() < kMaxNameChars * 4 + 8;) {
    if (raw.substr(i, kReplacement.size()) == kReplacement) {
      cleaned += ' ';
      i += kReplacement.size();
    } else {
      cleaned += raw[i++];
    }
  }
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::size_t begin = 0;
  while (begin < cleaned.size() && blank(cleaned[begin])) {
    ++begin;
  }
  std::size_t end = cleaned.size();
  while (end > begin && blank(cleaned[end - 1])) {
    --end;
  }
  return nrv::take_chars(std::string_view(cleaned).substr(begin, end - begin), kMaxNameChars);
}

std::string reported_value(std::string_view raw) {
  return nrv::take_chars(raw.substr(0, std::min(raw.size(), kMaxReportedValueChars * 4)),
                         kMaxReportedValueChars);
}

std::expected<void, HelperError> connect_accessibility(std::chrono::milliseconds call_timeout) {
  if (atspi_init() > 1) {
    return std::unexpected(accessibility_error("The accessibility bus could not be reached."));
  }
  g_call_limit = call_timeout;
  const int ms = static_cast<int>(call_timeout.count());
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

namespace {

// What the choice of a window's frame weighs of each frame of the window's process.
struct FrameFacts {
  std::string name;
  std::optional<Rect> extents;  // as the toolkit gives them
  bool active = false;
  bool window_relative = false;  // GTK 4: extents within the window
};

// The frame that shows the X window: among those named as the window's title the nearest in
// place and size; the only frame of the process; else (a dialog whose accessible name differs
// from its title, Mousepad's "Save Changes" named "Question") the frame that stands where the
// window stands, the active one first when the window has the focus.
std::optional<std::size_t> choose_frame(const std::vector<FrameFacts>& frames,
                                        const WindowInfo& window) {
  const auto distance_to = [&](const FrameFacts& frame) {
    if (!frame.extents) {
      return std::numeric_limits<long>::max() / 4;
    }
    Rect target = window.client;
    if (frame.window_relative) {
      target.x = frame.extents->x;
      target.y = frame.extents->y;
    }
    return distance(*frame.extents, target);
  };
  const std::string title = reported_name(window.title);
  std::optional<std::size_t> best;
  long best_distance = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (reported_name(frames[i].name) != title) {
      continue;
    }
    const long d = distance_to(frames[i]);
    if (!best || d < best_distance) {
      best = i;
      best_distance = d;
    }
  }
  if (best || frames.size() == 1) {
    return best ? best : std::optional<std::size_t>(0);
  }
  // A frame this far from the window in place and size is another window.
  constexpr long kSameWindow = 64;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (!frames[i].extents) {
      continue;
    }
    long d = distance_to(frames[i]);
    if (d > kSameWindow) {
      continue;
    }
    if (frames[i].active != window.focused) {
      d += kSameWindow + 1;
    }
    if (!best || d < best_distance) {
      best = i;
      best_distance = d;
    }
  }
  return best;
}

}  // namespace

std::expected<AccessiblePtr, HelperError> frame_of(const WindowInfo& window,
                                                   Clock::time_point deadline) {
  if (!window.pid) {
    return std::unexpected(no_process_error(window));
  }
  const auto out_of_time = [&window] {
    return helper_error("TIMEOUT",
                        fmt::format("The app of window w-{} did not answer in time.", window.id),
                        "Try again in a moment, or use a screenshot of the window.");
  };
  if (!within(deadline)) {
    return std::unexpected(out_of_time());
  }
  AccessiblePtr desktop(atspi_get_desktop(0));
  ErrorSlot error;
  const gint apps = desktop ? atspi_accessible_get_child_count(desktop.get(), error.out()) : -1;
  if (error || apps < 0) {
    return std::unexpected(accessibility_error("The accessibility bus does not answer."));
  }
  std::vector<AccessiblePtr> frames;
  std::vector<FrameFacts> facts;
  bool app_on_bus = false;
  for (gint a = 0; a < apps && within(deadline); ++a) {
    error.clear();
    AccessiblePtr app(atspi_accessible_get_child_at_index(desktop.get(), a, error.out()));
    if (!app || error || !within(deadline)) {
      continue;
    }
    const guint pid = atspi_accessible_get_process_id(app.get(), error.out());
    if (error || static_cast<std::int64_t>(pid) != *window.pid || !within(deadline)) {
      continue;
    }
    app_on_bus = true;
    const bool window_relative = toolkit_of(app.get()).window_relative;
    const gint count =
        within(deadline) ? atspi_accessible_get_child_count(app.get(), error.out()) : 0;
    // No app has windows in their thousands: one that claims so is not asked for them all.
    for (gint i = 0; !error && i < std::min(count, 256) && within(deadline); ++i) {
      AccessiblePtr frame(atspi_accessible_get_child_at_index(app.get(), i, error.out()));
      if (!frame || error || !within(deadline)) {
        error.clear();
        continue;
      }
      FrameFacts fact;
      fact.name = take_text(atspi_accessible_get_name(frame.get(), error.out()));
      error.clear();
      GObjectPtr<AtspiComponent> component(
          within(deadline) ? atspi_accessible_get_component_iface(frame.get()) : nullptr);
      std::unique_ptr<AtspiRect, GFreeRelease> rect(
          component && within(deadline)
              ? atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, error.out())
              : nullptr);
      if (rect && !error) {
        fact.extents = Rect{rect->x, rect->y, rect->width, rect->height};
      }
      error.clear();
      fact.active = within(deadline) && has_state(state_names(frame.get()), "active");
      fact.window_relative = window_relative;
      facts.push_back(std::move(fact));
      frames.push_back(std::move(frame));
    }
  }
  if (const auto chosen = choose_frame(facts, window)) {
    return std::move(frames[*chosen]);
  }
  if (Clock::now() >= deadline) {
    return std::unexpected(out_of_time());
  }
  return std::unexpected(app_on_bus ? no_tree_error(window) : app_not_on_bus_error(window));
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
    FrameFacts facts;
  };
  struct AppToolkit {
    std::optional<std::string> name;
    std::optional<std::string> version;
  };
  std::vector<std::vector<Candidate>> windows_of(apps->size());
  std::vector<AppToolkit> toolkits(apps->size());
  for (std::size_t a = 0; a < apps->size(); ++a) {
    if (!pids[a] || static_cast<std::int64_t>(*pids[a]) != *window.pid) {
      continue;
    }
    const ObjectRef app = (*apps)[a];
    pipe.get_property(
        app, "org.a11y.atspi.Application", "ToolkitName",
        [&toolkits, a](const Reply& reply) { toolkits[a].name = read_text_property(reply); });
    pipe.get_property(
        app, "org.a11y.atspi.Application", "Version",
        [&toolkits, a](const Reply& reply) { toolkits[a].version = read_text_property(reply); });
    pipe.call(app, kAccessibleInterface, "GetChildren", {}, [&, a, app](const Reply& reply) {
      for (auto& frame : read_refs(reply).value_or(std::vector<ObjectRef>{})) {
        if (!is_null_ref(frame) && windows_of[a].size() < 256) {
          windows_of[a].push_back(Candidate{app, std::move(frame), {}});
        }
      }
      for (std::size_t f = 0; f < windows_of[a].size(); ++f) {
        const ObjectRef frame = windows_of[a][f].frame;
        pipe.get_property(frame, kAccessibleInterface, "Name",
                          [&windows_of, a, f](const Reply& name) {
                            windows_of[a][f].facts.name = read_text_property(name).value_or("");
                          });
        pipe.call(frame, "org.a11y.atspi.Component", "GetExtents",
                  {static_cast<std::uint32_t>(ATSPI_COORD_TYPE_SCREEN)},
                  [&windows_of, a, f](const Reply& extents) {
                    windows_of[a][f].facts.extents = read_rect(extents);
                  });
        pipe.call(frame, kAccessibleInterface, "GetState", {},
                  [&windows_of, a, f](const Reply& state) {
                    const auto words = read_uints(state).value_or(std::vector<std::uint32_t>{});
                    windows_of[a][f].facts.active =
                        !words.empty() && (words[0] >> ATSPI_STATE_ACTIVE & 1U) != 0;
                  });
      }
    });
  }
  pipe.run();
  std::vector<Candidate> candidates;
  std::vector<FrameFacts> facts;
  for (std::size_t a = 0; a < windows_of.size(); ++a) {
    const bool window_relative = !reports_showing(toolkits[a].name, toolkits[a].version);
    for (auto& candidate : windows_of[a]) {
      candidate.facts.window_relative = window_relative;
      facts.push_back(candidate.facts);
      candidates.push_back(std::move(candidate));
    }
  }
  const auto chosen = choose_frame(facts, window);
  if (!chosen) {
    const bool app_on_bus = std::any_of(pids.begin(), pids.end(), [&](const auto& pid) {
      return pid && static_cast<std::int64_t>(*pid) == *window.pid;
    });
    return std::unexpected(app_on_bus ? no_tree_error(window) : app_not_on_bus_error(window));
  }
  return BusFrame{candidates[*chosen].app, candidates[*chosen].frame};
}

WalkResult walk_tree(const BusFrame& found, const WalkLimits& limits,
                     std::chrono::milliseconds call_limit) {
  CallPipe pipe(atspi_get_a11y_bus(), limits.deadline, call_limit);
  std::optional<std::string> address;
  std::optional<std::string> toolkit;
  pipe.call(found.app, "org.a11y.atspi.Application", "GetApplicationBusAddress", {},
            [&](const Reply& reply) { address = read_text(reply); });
  std::optional<std::string> version;
  pipe.get_property(found.app, "org.a11y.atspi.Application", "ToolkitName",
                    [&](const Reply& reply) { toolkit = read_text_property(reply); });
  pipe.get_property(found.app, "org.a11y.atspi.Application", "Version",
                    [&](const Reply& reply) { version = read_text_property(reply); });
  pipe.run();
  const DirectConnection direct = open_direct(address);
  if (direct) {
    pipe.route_directly(found.frame.bus_name, direct.get());
  }
  return PipedWalk(pipe, found.frame, limits, answers_get_all(toolkit),
                   reports_showing(toolkit, version))
      .run();
}

FindResult find_elements(AtspiAccessible* frame, const std::vector<StateCondition>& conditions,
                         std::size_t limit, const WalkLimits& limits) {
  Finder finder{limits, conditions, limit + 1};
  if (within(limits.deadline)) {
    finder.toolkit_reports_showing = toolkit_of(frame).reports_showing;
  }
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
