#include <atspi/atspi.h>

#include <algorithm>

#include "accessible_tree.hpp"
#include "element_reads.hpp"
#include "glib_handles.hpp"

namespace nrv::desktop {

namespace {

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
    // A sheet's cells by the million (Calc): its app makes each cell anew when asked and says
    // which has the focus on the sheet itself, so they are not gone through one by one.
    if (is_sheet(count, states)) {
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
void keep_the_focus(std::vector<ElementNode>& claims) {
  if (claims.size() < 2) {
    return;
  }
  std::erase_if(claims, [&claims](const ElementNode& claim) {
    return std::any_of(claims.begin(), claims.end(), [&claim](const ElementNode& other) {
      return is_prefix(claim.path, other.path);
    });
  });
  for (const char* state : {"editable", "showing"}) {
    const auto with = [state](const ElementNode& claim) { return has_state(claim.states, state); };
    if (claims.size() > 1 && std::any_of(claims.begin(), claims.end(), with)) {
      std::erase_if(claims, [&with](const ElementNode& claim) { return !with(claim); });
    }
  }
}

}  // namespace

FindResult find_elements(AtspiAccessible* frame, const std::vector<StateCondition>& conditions,
                         std::size_t limit, const WalkLimits& limits) {
  const bool focus_search =
      std::any_of(conditions.begin(), conditions.end(),
                  [](const StateCondition& c) { return c.wanted && c.state == "focused"; });
  Finder finder{limits, conditions,
                focus_search ? std::max(limit + 1, kMostFocusClaims) : limit + 1};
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
  if (focus_search) {
    keep_the_focus(finder.matches);
  }
  FindResult result;
  result.truncated = finder.truncated || finder.matches.size() > limit;
  if (finder.matches.size() > limit) {
    finder.matches.resize(limit);
  }
  result.matches = std::move(finder.matches);
  return result;
}

}  // namespace nrv::desktop
