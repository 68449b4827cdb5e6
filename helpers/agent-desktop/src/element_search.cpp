#include <atspi/atspi.h>

#include <algorithm>
#include <deque>

#include "accessible_tree.hpp"
#include "atspi_pipe.hpp"
#include "commands.hpp"
#include "element_reads.hpp"
#include "glib_handles.hpp"

namespace nrv::desktop {

namespace {

// An element the search found, with the states it was found by.
struct Match {
  std::vector<int> path;
  ObjectRef ref;
  std::vector<std::string> states;
};

// A search with its questions pipelined (see CallPipe): every element is asked its role, its
// states and its child count at once, and the children of those that may hold a match are asked
// for as soon as those answers are in. One question at a time, a search for the focus in Calc
// waited on a round trip for each of some thousand questions.
class PipedFinder {
 public:
  PipedFinder(CallPipe& pipe, const WalkLimits& limits,
              const std::vector<StateCondition>& conditions, bool showing_only,
              bool toolkit_reports_showing)
      : pipe_(pipe),
        limits_(limits),
        conditions_(conditions),
        showing_only_(showing_only),
        toolkit_reports_showing_(toolkit_reports_showing) {}

  // The matches, in tree order.
  std::vector<Match> run(const ObjectRef& frame) {
    add(frame, {}, -1);
    if (!pipe_.run()) {
      truncated_ = true;
    }
    std::vector<Match> found;
    for (const Node& node : nodes_) {
      if (node.matched) {
        found.push_back(Match{node.path, node.ref, state_names_of(node.states)});
      }
    }
    std::sort(found.begin(), found.end(),
              [](const Match& a, const Match& b) { return a.path < b.path; });
    return found;
  }

  bool truncated() const { return truncated_; }

 private:
  // Asked this many children or fewer, an element gives them all in one answer.
  static constexpr std::int32_t kChildrenAtOnce = 256;

  struct Node {
    ObjectRef ref;
    std::vector<int> path;
    std::ptrdiff_t parent = -1;
    int answers = 0;  // of the three every element is asked
    std::optional<std::uint32_t> role;
    std::uint64_t states = 0;
    std::int32_t child_count = 0;
    bool matched = false;
  };

  void note_silence(const Reply& reply) {
    if (!reply && !reply.refused()) {
      truncated_ = true;
    }
  }

  void add(ObjectRef ref, std::vector<int> path, std::ptrdiff_t parent) {
    if (static_cast<int>(nodes_.size()) >= limits_.max_nodes) {
      truncated_ = true;
      return;
    }
    const std::size_t index = nodes_.size();
    Node& node = nodes_.emplace_back();
    node.ref = std::move(ref);
    node.path = std::move(path);
    node.parent = parent;
    pipe_.call(node.ref, kAccessibleInterface, "GetRole", {}, [this, index](const Reply& reply) {
      note_silence(reply);
      nodes_[index].role = read_uint(reply);
      answered(index);
    });
    pipe_.call(node.ref, kAccessibleInterface, "GetState", {}, [this, index](const Reply& reply) {
      note_silence(reply);
      const auto words = read_uints(reply).value_or(std::vector<std::uint32_t>{});
      nodes_[index].states = (words.size() > 0 ? words[0] : 0U) |
                             (words.size() > 1 ? std::uint64_t{words[1]} << 32 : 0U);
      answered(index);
    });
    pipe_.get_property(node.ref, kAccessibleInterface, "ChildCount",
                       [this, index](const Reply& reply) {
                         note_silence(reply);
                         nodes_[index].child_count = read_int_property(reply).value_or(0);
                         answered(index);
                       });
  }

  const Node* parent_of(const Node& node) const {
    return node.parent >= 0 ? &nodes_[static_cast<std::size_t>(node.parent)] : nullptr;
  }

  // Whether what the element holds may show though it does not: judged as the snapshot judges
  // it, so that GTK 4 (no "showing" below the window) is read, and what is scrolled away is.
  bool holds_nothing_shown(const Node& node, const std::vector<std::string>& states) const {
    if (!toolkit_reports_showing_ || has_state(states, "showing")) {
      return false;
    }
    const Node* parent = parent_of(node);
    const bool in_menu = !has_state(states, "visible") && parent != nullptr && parent->role &&
                         is_menu_role(static_cast<AtspiRole>(*parent->role));
    if (!hidden_by_states(states, toolkit_reports_showing_, in_menu)) {
      return false;
    }
    constexpr std::uint64_t kShowing = std::uint64_t{1} << ATSPI_STATE_SHOWING;
    return !desktop::scrolled_away(node.role, [&](int up) -> std::optional<Sight> {
      const Node* at = parent;
      for (int step = 0; at != nullptr && step < up; ++step) {
        at = parent_of(*at);
      }
      if (at == nullptr) {
        return std::nullopt;
      }
      return Sight{at->role, (at->states & kShowing) != 0};
    });
  }

  // Once the element's three answers are in: whether it matches, and its children.
  void answered(std::size_t index) {
    if (++nodes_[index].answers < 3) {
      return;
    }
    Node& node = nodes_[index];
    const auto states = state_names_of(node.states);
    node.matched = std::all_of(conditions_.begin(), conditions_.end(), [&](const auto& c) {
      return has_state(states, c.state) == c.wanted;
    });
    // What is not showing holds nothing that is: focus, showing and visible lie on shown paths.
    if (showing_only_ && node.parent >= 0 && holds_nothing_shown(node, states)) {
      return;
    }
    // A sheet's cells by the million (Calc): its app makes each cell anew when asked and says
    // which has the focus on the sheet itself, so they are not gone through one by one.
    if (node.child_count <= 0 || is_sheet(node.child_count, states)) {
      return;
    }
    if (static_cast<int>(node.path.size()) >= limits_.max_depth) {
      truncated_ = true;
      return;
    }
    const std::int32_t count = node.child_count;
    if (count > kChildrenAtOnce) {
      ask_children_one_by_one(index, 0, count);
      return;
    }
    pipe_.call(node.ref, kAccessibleInterface, "GetChildren", {},
               [this, index, count](const Reply& reply) {
                 note_silence(reply);
                 const auto refs = read_refs(reply).value_or(std::vector<ObjectRef>{});
                 const auto given = std::min(static_cast<std::int32_t>(refs.size()), count);
                 for (std::int32_t i = 0; i < given; ++i) {
                   adopt(index, i, refs[static_cast<std::size_t>(i)]);
                 }
                 // The toolkit's bridge leaves out of this answer what its child count holds:
                 // the page of a web view, embedded from another process.
                 ask_children_one_by_one(index, given, count);
               });
  }

  void ask_children_one_by_one(std::size_t index, std::int32_t from, std::int32_t to) {
    const std::int32_t room =
        std::max(limits_.max_nodes - static_cast<int>(nodes_.size()) - asked_, 0);
    if (to - from > room) {
      truncated_ = true;
      to = from + room;
    }
    asked_ += to - from;
    for (std::int32_t i = from; i < to; ++i) {
      pipe_.call(nodes_[index].ref, kAccessibleInterface, "GetChildAtIndex", {i},
                 [this, index, i](const Reply& reply) {
                   --asked_;
                   note_silence(reply);
                   if (auto ref = read_ref(reply)) {
                     adopt(index, i, std::move(*ref));
                   }
                 });
    }
  }

  void adopt(std::size_t parent, std::int32_t i, ObjectRef ref) {
    if (is_null_ref(ref)) {
      return;  // gone since the count was taken
    }
    std::vector<int> path = nodes_[parent].path;
    path.push_back(i);
    add(std::move(ref), std::move(path), static_cast<std::ptrdiff_t>(parent));
  }

  CallPipe& pipe_;
  WalkLimits limits_;
  const std::vector<StateCondition>& conditions_;
  bool showing_only_;
  bool toolkit_reports_showing_;
  std::deque<Node> nodes_;  // a deque: a node stays where it is while others are added
  int asked_ = 0;           // children asked for one by one, not yet answered
  bool truncated_ = false;
};

// More elements than any toolkit marks as focused at once: a search for the focus gathers up to
// this many before it tells which one has it.
constexpr std::size_t kMostFocusClaims = 64;

bool is_prefix(const std::vector<int>& above, const std::vector<int>& below) {
  return above.size() < below.size() && std::equal(above.begin(), above.end(), below.begin());
}

// Of several elements that say they have the focus, the one that has it. Qt marks the containers
// of the focused widget as focused, and a status bar's buttons too, besides the editable text that
// takes the keys: a container that holds another claimant does not have it itself, an editable
// claimant wins over others, and one that shows over one that does not. Several left are all
// answered, and the caller sees that the focus is not known.
template <typename Claim>
void keep_the_focus(std::vector<Claim>& claims) {
  if (claims.size() < 2) {
    return;
  }
  std::erase_if(claims, [&claims](const Claim& claim) {
    return std::any_of(claims.begin(), claims.end(),
                       [&claim](const Claim& other) { return is_prefix(claim.path, other.path); });
  });
  for (const char* state : {"editable", "showing"}) {
    const auto with = [state](const Claim& claim) { return has_state(claim.states, state); };
    if (claims.size() > 1 && std::any_of(claims.begin(), claims.end(), with)) {
      std::erase_if(claims, [&with](const Claim& claim) { return !with(claim); });
    }
  }
}

}  // namespace

FindResult find_elements(AtspiAccessible* frame, const std::vector<StateCondition>& conditions,
                         std::size_t limit, const WalkLimits& limits) {
  const bool focus_search =
      std::any_of(conditions.begin(), conditions.end(),
                  [](const StateCondition& c) { return c.wanted && c.state == "focused"; });
  FindResult result;
  if (!within(limits.deadline)) {
    result.truncated = true;
    return result;
  }
  bool showing_only = false;
  for (const auto& condition : conditions) {
    if (condition.wanted && (condition.state == "focused" || condition.state == "showing" ||
                             condition.state == "visible")) {
      showing_only = true;
    }
  }
  const ObjectRef frame_object = object_of(frame);
  CallPipe pipe(atspi_get_a11y_bus(), limits.deadline, kAccessibilityCallLimit);
  const AppRoute route = route_to_app(pipe, ObjectRef{frame_object.bus_name, kAppRootPath});
  PipedFinder finder(pipe, limits, conditions, showing_only,
                     reports_showing(route.toolkit, route.version));
  auto found = finder.run(frame_object);
  result.truncated = finder.truncated();
  const std::size_t wanted = focus_search ? std::max(limit + 1, kMostFocusClaims) : limit + 1;
  if (focus_search) {
    // The claims are told apart by where they are and the states they were found by, before
    // any is read: each read of an element is a dozen questions asked one at a time, and Qt
    // gives the focus to a handful of containers and buttons besides the element that has it.
    if (found.size() > wanted) {
      found.resize(wanted);
    }
    keep_the_focus(found);
  }
  // The matches are read as libatspi objects, which the acting commands and the refs take.
  std::vector<ElementNode> matches;
  for (const auto& [path, object, states] : found) {
    if (matches.size() >= wanted) {
      break;
    }
    if (!within(limits.deadline)) {
      result.truncated = true;
      break;
    }
    AccessiblePtr node = element_at_path(frame, path);
    if (!node || object_of(node.get()) != object) {
      continue;  // gone, or moved, since it was found
    }
    ElementNode match = read_node(node.get(), path, true);
    match.wants_ref = true;  // a match is always recorded: the typing steps act on it
    complete_node(node.get(), match);
    match.bounds = extents_of(node.get());
    ErrorSlot error;
    match.native_id = take_text(atspi_accessible_get_accessible_id(node.get(), error.out()));
    if (has_state(match.states, "transient")) {
      error.clear();
      AccessiblePtr parent(atspi_accessible_get_parent(node.get(), error.out()));
      if (parent && !error) {
        match.holder = object_of(parent.get());
      }
    }
    matches.push_back(std::move(match));
  }
  if (focus_search) {
    keep_the_focus(matches);
  }
  result.truncated = result.truncated || matches.size() > limit;
  if (matches.size() > limit) {
    matches.resize(limit);
  }
  result.matches = std::move(matches);
  return result;
}

}  // namespace nrv::desktop
