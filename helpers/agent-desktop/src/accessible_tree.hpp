#pragma once

// Element trees through AT-SPI. Walks are bounded by depth, node count and time, so that a huge
// tree (a web page, a spreadsheet) answers in bounded time with a truncation mark.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "atspi_pipe.hpp"
#include "command_line.hpp"
#include "envelope.hpp"
#include "ref_store.hpp"
#include "x_desktop.hpp"

using AtspiAccessible = struct _AtspiAccessible;

namespace nrv::desktop {

using Clock = std::chrono::steady_clock;

struct WalkLimits {
  int max_depth = 40;
  int max_nodes = 2000;
  // Refs go to at most this many elements of one read, well under the engine's token table.
  int max_refs = 400;
  Clock::time_point deadline = Clock::time_point::max();
};

struct ElementNode {
  std::string role;
  std::string name;
  std::string description;
  std::optional<Json> value;
  // The whole length, in characters, of the text a value was cut from; none when it is whole.
  std::optional<std::int64_t> value_length;
  std::vector<std::string> states;
  std::vector<std::string> actions;
  std::vector<int> path;
  // The element's own identity on the accessibility bus, which a ref keeps.
  ObjectRef object;
  // Its parent's identity. A ref to an element its app makes anew on every ask (Java's list
  // items) keeps this instead: the list lasts, and finds the item again when the list moved.
  ObjectRef holder;
  std::optional<Rect> bounds;
  std::string native_id;
  // The question of the asking dialog it lies in (dialog_question.hpp); none outside one.
  std::optional<std::string> dialog;
  // For a focused element in such a dialog: the button Enter presses there.
  std::string default_button;
  bool wants_ref = false;
  std::string ref_id;
  // Its app marks it as not shown to the person (closed, behind another, hidden), not merely
  // scrolled away: a read says so beside it.
  bool hidden = false;
  // A sheet's cell: its sheet, through which a ref finds it again, and its place there.
  struct SheetCell {
    ObjectRef sheet;
    CellPlace place;
  };
  std::optional<SheetCell> cell;
  std::vector<ElementNode> children;
};

struct WalkResult {
  ElementNode root;
  bool truncated = false;
  int nodes = 0;
};

struct FindResult {
  std::vector<ElementNode> matches;
  bool truncated = false;
};

struct AccessibleRelease {
  void operator()(AtspiAccessible* accessible) const;
};
using AccessiblePtr = std::unique_ptr<AtspiAccessible, AccessibleRelease>;

// The accessibility bus, with every call bounded by `call_timeout`.
std::expected<void, HelperError> connect_accessibility(std::chrono::milliseconds call_timeout);
// Whether the registry of the accessibility bus answers.
std::expected<void, HelperError> accessibility_answers();

// The frame of an X window: the AT-SPI application of the window's process, and among its
// windows the one with the window's title; when several carry that title, the one whose extents
// are nearest the X window's. Its questions stop at the deadline: an app that never answers costs
// the lookup what is left of it, not a call limit a question.
std::expected<AccessiblePtr, HelperError> frame_of(
    const WindowInfo& window, Clock::time_point deadline = Clock::time_point::max());

// A window's frame found over the accessibility bus by the same rule as frame_of, and its app.
// libatspi's listing of the desktop opens a connection to every app on it; this asks the bus
// which app is the window's process and speaks only to that one.
struct BusFrame {
  ObjectRef app;  // the app's root
  ObjectRef frame;
};
std::expected<BusFrame, HelperError> frame_on_bus(const WindowInfo& window,
                                                  Clock::time_point deadline,
                                                  std::chrono::milliseconds call_limit);

// The frame's tree, read with its questions pipelined (over a direct connection to the app
// where it offers one). Every call waits at most `call_limit`.
WalkResult walk_tree(const BusFrame& frame, const WalkLimits& limits,
                     std::chrono::milliseconds call_limit);
FindResult find_elements(AtspiAccessible* frame, const std::vector<StateCondition>& conditions,
                         std::size_t limit, const WalkLimits& limits);

// Caps, in characters, on the texts a read reports: an app can give a name or a text of
// megabytes, and the reply must stay bounded. The engine shows 200 characters of a value.
inline constexpr std::size_t kMaxNameChars = 1000;
inline constexpr std::size_t kMaxReportedValueChars = 2000;
// A name as reads report and compare it: without the blanks around it, cut at its cap.
std::string reported_name(std::string_view raw);
// A value as reads report it: cut at its cap.
std::string reported_value(std::string_view raw);

Json tree_json(const ElementNode& node);
Json match_json(const ElementNode& node);

// An element's own identity on the accessibility bus: its app's bus name and its object path.
ObjectRef object_of(AtspiAccessible* accessible);

// The element reached from the frame by child indexes, or null when the tree no longer has it.
AccessiblePtr element_at_path(AtspiAccessible* frame, const std::vector<int>& path);
// One element as a read reports it (role, name, states), with its actions and its on-screen
// bounds: what the acting commands check and aim at.
ElementNode read_element(AtspiAccessible* node, std::vector<int> path);

// What ranks an element among a read's refs.
struct RefCandidate {
  std::string_view role;
  std::string_view name;
  bool typed_into = false;  // the text area a person types into, not a part of a larger one
  bool has_children = false;
  const std::string* named_ancestor = nullptr;  // the name of the nearest named element above
  bool unseen = false;                          // it does not show, or lies inside what does not
  bool hidden = false;  // hidden from the person: nothing a person can use (marks_hidden)
};
// The tier of refs the element falls in, or none for an element that gets no ref (a hidden one
// among them): first the shown elements a person acts on (the text area they type into among
// them), then the shown text they read (not a label that only repeats the name of the control it
// sits in), then what does not show.
std::optional<int> ref_tier(const RefCandidate& element);

// Every node that wants a ref, in tree order.
void collect_ref_wanting(ElementNode& node, std::vector<ElementNode*>& out);

}  // namespace nrv::desktop
