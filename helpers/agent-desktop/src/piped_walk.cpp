#include <atspi/atspi.h>

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <memory>

#include "accessible_tree.hpp"
#include "atspi_pipe.hpp"
#include "element_reads.hpp"
#include "nrv/base/text.hpp"
#include "roles.hpp"
#include "value_cut.hpp"

namespace nrv::desktop {

namespace {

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
            bool frame_app_answers_get_all, bool toolkit_reports_showing, bool toolkit_marks_hidden,
            bool toolkit_hides_with_parts)
      : pipe_(pipe),
        frame_(std::move(frame)),
        limits_(limits),
        frame_app_answers_get_all_(frame_app_answers_get_all),
        toolkit_reports_showing_(toolkit_reports_showing),
        toolkit_marks_hidden_(toolkit_marks_hidden),
        toolkit_hides_with_parts_(toolkit_hides_with_parts) {}

  WalkResult run() {
    reserved_ = 1;  // the frame; every other element is counted when its parent takes it in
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
    read_pages();
    give_refs(order);
    if (!pipe_.run()) {
      truncated_ = true;
    }
    WalkResult result;
    result.nodes = static_cast<int>(order.size());
    line_budget_ = std::max(limits_.max_nodes - result.nodes, 0);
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
  // The most rows and columns of a sheet's view that are read: more than a screen shows at the
  // smallest zoom.
  static constexpr std::int32_t kMostSheetRows = 200;
  static constexpr std::int32_t kMostSheetColumns = 100;
  // The most characters of a document's page text one read takes, over all its pages: half of
  // what the engine shows of a window's read, the rest left for its controls.
  static constexpr std::int32_t kMostPageTextChars = 20'000;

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
    // A document view's page (Evince's): its text, given as lines below it (see read_pages).
    std::optional<std::int32_t> page_characters;
    std::optional<std::string> page_text;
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
    if (parent >= 0) {
      node.out.holder = nodes_[static_cast<std::size_t>(parent)].ref;
    }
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
    // An app that marks not even its shown window as showing (and has not minimised it) marks
    // no element so: nothing of it is judged out of sight by that mark.
    if (node.depth == 0) {
      constexpr std::uint64_t kShowing = std::uint64_t{1} << ATSPI_STATE_SHOWING;
      constexpr std::uint64_t kIconified = std::uint64_t{1} << ATSPI_STATE_ICONIFIED;
      if ((node.states & (kShowing | kIconified)) == 0) {
        toolkit_reports_showing_ = false;
        toolkit_marks_hidden_ = false;
      }
    }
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
    if (is_sheet(*node.child_count, state_names_of(node.states))) {
      read_sheet(index);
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

  // A sheet is read as the cells a person sees: the cells in view are asked for their text, and
  // of them the used range (from the first cell in view to the last row and column in view that
  // hold text) is read, with the row below it and the column after it, where the next entry goes.
  // The empty cells beyond it are left out: a read of them all would spend the budget on blanks.
  struct Sheet {
    std::size_t node = 0;
    // The top-left and the bottom-right cell in view, and whether cells tell their text.
    std::array<std::optional<CellPlace>, 2> corners;
    std::optional<bool> cells_have_text;
    int asked = 0;  // questions about the view still unanswered
    CellPlace first;
    std::int32_t rows = 0;
    std::int32_t columns = 0;
    std::vector<ObjectRef> cells;  // the cells in view, row by row
    std::vector<std::string> texts;
    std::vector<std::int32_t> lengths;
  };

  void read_sheet(std::size_t index) {
    Sheet& sheet = sheets_.emplace_back();
    sheet.node = index;
    const ObjectRef table = nodes_[index].ref;
    Sheet* asked = &sheet;
    pipe_.call(table, kComponentInterface, "GetExtents",
               {static_cast<std::uint32_t>(ATSPI_COORD_TYPE_SCREEN)},
               [this, asked](const Reply& reply) {
                 note_silence(reply);
                 const auto area = read_rect(reply);
                 if (!area || area->width < 3 || area->height < 3) {
                   return;  // nothing of it shows
                 }
                 asked->asked = 3;  // the two corners, and what the cells tell
                 ask_corner(*asked, 0, area->x + 1, area->y + 1);
                 ask_corner(*asked, 1, area->x + area->width - 2, area->y + area->height - 2);
               });
  }

  // The cell at a corner of the sheet's area, and what its cells tell (from the first corner's).
  void ask_corner(Sheet& sheet, std::size_t corner, std::int32_t x, std::int32_t y) {
    Sheet* asked = &sheet;
    pipe_.call(nodes_[sheet.node].ref, kComponentInterface, "GetAccessibleAtPoint",
               {x, y, static_cast<std::uint32_t>(ATSPI_COORD_TYPE_SCREEN)},
               [this, asked, corner](const Reply& reply) {
                 note_silence(reply);
                 const auto cell = read_ref(reply);
                 if (!cell || is_null_ref(*cell)) {
                   truncated_ = true;  // its cells in view are not known: none is read
                   return;
                 }
                 if (corner == 0) {
                   ask_cell_interfaces(*asked, *cell);
                 }
                 ask_cell_place(*asked, corner, *cell);
               });
  }

  void ask_cell_interfaces(Sheet& sheet, const ObjectRef& cell) {
    Sheet* asked = &sheet;
    pipe_.call(cell, kAccessibleInterface, "GetInterfaces", {}, [this, asked](const Reply& names) {
      const auto listed = read_texts(names).value_or(std::vector<std::string>{});
      asked->cells_have_text =
          std::find(listed.begin(), listed.end(), kTextInterface) != listed.end();
      corner_answered(*asked);
    });
  }

  // The row and column of the cell at a corner, by its index in the sheet.
  void ask_cell_place(Sheet& sheet, std::size_t corner, const ObjectRef& cell) {
    Sheet* asked = &sheet;
    const ObjectRef table = nodes_[sheet.node].ref;
    pipe_.call(cell, kAccessibleInterface, "GetIndexInParent", {},
               [this, asked, corner, table](const Reply& reply) {
                 const auto at = read_int(reply);
                 if (!at || *at < 0) {
                   truncated_ = true;
                   return;
                 }
                 struct Place {
                   std::optional<std::int32_t> row;
                   std::optional<std::int32_t> column;
                   int answers = 0;
                 };
                 auto found = std::make_shared<Place>();
                 const auto answered = [this, asked, corner, found] {
                   if (++found->answers < 2) {
                     return;
                   }
                   if (!found->row || !found->column) {
                     truncated_ = true;
                     return;
                   }
                   asked->corners[corner] = CellPlace{*found->row, *found->column};
                   corner_answered(*asked);
                 };
                 pipe_.call(table, kTableInterface, "GetRowAtIndex", {*at},
                            [found, answered](const Reply& row) {
                              found->row = read_int(row);
                              answered();
                            });
                 pipe_.call(table, kTableInterface, "GetColumnAtIndex", {*at},
                            [found, answered](const Reply& column) {
                              found->column = read_int(column);
                              answered();
                            });
               });
  }

  // Once both corners and the cells' interfaces are known, asks every cell in view its text.
  void corner_answered(Sheet& sheet) {
    if (--sheet.asked > 0 || !sheet.corners[0] || !sheet.corners[1] || !sheet.cells_have_text) {
      return;
    }
    const CellPlace first = *sheet.corners[0];
    const CellPlace last = *sheet.corners[1];
    if (first.row < 0 || first.column < 0 || last.row < first.row || last.column < first.column) {
      truncated_ = true;
      return;
    }
    sheet.first = first;
    sheet.rows = std::min(last.row - first.row + 1, kMostSheetRows);
    sheet.columns = std::min(last.column - first.column + 1, kMostSheetColumns);
    if (sheet.rows < last.row - first.row + 1 || sheet.columns < last.column - first.column + 1) {
      truncated_ = true;
    }
    const auto count =
        static_cast<std::size_t>(sheet.rows) * static_cast<std::size_t>(sheet.columns);
    sheet.cells.assign(count, ObjectRef{});
    sheet.texts.assign(count, std::string());
    sheet.lengths.assign(count, 0);
    sheet.asked = static_cast<int>(count);
    const ObjectRef table = nodes_[sheet.node].ref;
    Sheet* asked = &sheet;
    for (std::int32_t r = 0; r < sheet.rows; ++r) {
      for (std::int32_t c = 0; c < sheet.columns; ++c) {
        const auto at = static_cast<std::size_t>(r) * static_cast<std::size_t>(sheet.columns) +
                        static_cast<std::size_t>(c);
        pipe_.call(table, kTableInterface, "GetAccessibleAt", {first.row + r, first.column + c},
                   [this, asked, at](const Reply& reply) {
                     note_silence(reply);
                     auto cell = read_ref(reply);
                     if (!cell || is_null_ref(*cell)) {
                       cell_answered(*asked);
                       return;
                     }
                     asked->cells[at] = *cell;
                     if (!*asked->cells_have_text) {
                       cell_answered(*asked);
                       return;
                     }
                     ask_cell_text(*asked, at);
                   });
      }
    }
  }

  void ask_cell_text(Sheet& sheet, std::size_t at) {
    Sheet* asked = &sheet;
    pipe_.get_property(
        sheet.cells[at], kTextInterface, "CharacterCount", [this, asked, at](const Reply& count) {
          const std::int32_t characters = read_int_property(count).value_or(0);
          const TextRange range = value_range(characters, false);
          if (range.end <= range.first) {
            cell_answered(*asked);
            return;
          }
          pipe_.call(asked->cells[at], kTextInterface, "GetText", {range.first, range.end},
                     [this, asked, at, characters](const Reply& reply) {
                       asked->texts[at] = read_text(reply).value_or("");
                       asked->lengths[at] = characters;
                       cell_answered(*asked);
                     });
        });
  }

  // Once every cell in view told its text, the used range is read as the sheet's children.
  void cell_answered(Sheet& sheet) {
    if (--sheet.asked > 0) {
      return;
    }
    std::int32_t used_rows = 0;
    std::int32_t used_columns = 0;
    for (std::int32_t r = 0; r < sheet.rows; ++r) {
      for (std::int32_t c = 0; c < sheet.columns; ++c) {
        if (!sheet.texts[static_cast<std::size_t>(r * sheet.columns + c)].empty()) {
          used_rows = std::max(used_rows, r + 1);
          used_columns = std::max(used_columns, c + 1);
        }
      }
    }
    const std::int32_t rows = std::min(used_rows + 1, sheet.rows);
    const std::int32_t columns = std::min(used_columns + 1, sheet.columns);
    const int allowed = std::min(rows * columns, limits_.max_nodes - reserved_);
    if (allowed < rows * columns) {
      truncated_ = true;
    }
    if (allowed <= 0) {
      return;
    }
    reserved_ += allowed;
    Node& table = nodes_[sheet.node];
    table.count = allowed;
    table.children.assign(static_cast<std::size_t>(allowed), -1);
    const ObjectRef sheet_ref = table.ref;
    for (int i = 0; i < allowed; ++i) {
      const std::int32_t r = i / columns;
      const std::int32_t c = i % columns;
      const auto at = static_cast<std::size_t>(r * sheet.columns + c);
      if (is_null_ref(sheet.cells[at]) || sheet.cells[at].path.empty()) {
        continue;
      }
      adopt(sheet.node, static_cast<std::size_t>(i), sheet.cells[at]);
      const auto child = nodes_[sheet.node].children[static_cast<std::size_t>(i)];
      if (child < 0) {
        continue;
      }
      ElementNode& out = nodes_[static_cast<std::size_t>(child)].out;
      set_text_value(out, sheet.texts[at], sheet.lengths[at]);
      out.cell =
          ElementNode::SheetCell{sheet_ref, CellPlace{sheet.first.row + r, sheet.first.column + c}};
    }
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
  // Nor are words or pictures out of sight inside an element hidden from the person: Evince
  // keeps the "Loading…" label and spinner it showed while opening a document in a box it has
  // hidden once the document is in. A control there (Calc's Name Box, in a combo box that says
  // nothing of its sight) is still read.
  bool left_out(const Node& node) const {
    if (!node.hidden || node.parent < 0) {
      return false;
    }
    return parent_is_menu(node) ||
           (only_shows(node) && hidden_from_person(nodes_[static_cast<std::size_t>(node.parent)]));
  }

  // Whether the element only shows words or a picture: a label, a spinner, an icon.
  static bool only_shows(const Node& node) {
    for (const AtspiRole role : {ATSPI_ROLE_LABEL, ATSPI_ROLE_STATIC, ATSPI_ROLE_ANIMATION,
                                 ATSPI_ROLE_ICON, ATSPI_ROLE_IMAGE}) {
      if (node.role == static_cast<std::uint32_t>(role)) {
        return true;
      }
    }
    return false;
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

  // Whether the element is hidden from the person where its toolkit marks that (marks_hidden):
  // neither showing nor visible.
  bool hidden_from_person(const Node& node) const {
    constexpr std::uint64_t kSeen =
        std::uint64_t{1} << ATSPI_STATE_SHOWING | std::uint64_t{1} << ATSPI_STATE_VISIBLE;
    return toolkit_marks_hidden_ && node.depth > 0 && node.ref.bus_name == frame_.bus_name &&
           (node.states & kSeen) == 0;
  }

  // Whether the element lies inside one hidden from the person: Qt keeps a closed panel's
  // combo box's items marked showing (Dolphin's search filters), though nothing of the panel
  // shows.
  bool under_hidden(const Node& node) const {
    if (!toolkit_hides_with_parts_) {
      return false;
    }
    for (int at = node.parent; at >= 0; at = nodes_[static_cast<std::size_t>(at)].parent) {
      if (hidden_from_person(nodes_[static_cast<std::size_t>(at)])) {
        return true;
      }
    }
    return false;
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
    const bool wants_text = text_is_its_value(role);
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
    if (node.role == static_cast<std::uint32_t>(ATSPI_ROLE_PAGE) && node.child_count == 0) {
      ask_page_length(node);
    }
  }

  // A page of a document view that holds its text itself, with no elements inside (Evince's
  // pages): how long its text is, once it says it has one.
  void ask_page_length(Node& node) {
    pages_.push_back(&node);
    Node* asked = &node;
    pipe_.call(node.ref, kAccessibleInterface, "GetInterfaces", {},
               [this, asked](const Reply& reply) {
                 const auto names = read_texts(reply).value_or(std::vector<std::string>{});
                 if (std::find(names.begin(), names.end(), kTextInterface) == names.end()) {
                   return;
                 }
                 pipe_.get_property(
                     asked->ref, kTextInterface, "CharacterCount", [asked](const Reply& count) {
                       asked->page_characters = std::max(read_int_property(count).value_or(0), 0);
                     });
               });
  }

  // The pages' text, in document order, within the read's share for it: a page past that share
  // gives its start, or only the mark of its cut.
  void read_pages() {
    std::int32_t left = kMostPageTextChars;
    for (Node* page : pages_) {
      if (!page->page_characters || *page->page_characters == 0) {
        continue;
      }
      const std::int32_t asked_for = std::min(*page->page_characters, left);
      left -= asked_for;
      if (asked_for == 0) {
        page->page_text = std::string();
        continue;
      }
      pipe_.call(page->ref, kTextInterface, "GetText", {0, asked_for},
                 [page](const Reply& reply) { page->page_text = read_text(reply).value_or(""); });
    }
  }

  // A page's text as lines below it, each an element of text, the last saying the cut when the
  // text read is not all of it. The lines count against the read's node budget.
  void add_page_lines(const Node& page, ElementNode& out) {
    if (!page.page_text || !page.page_characters) {
      return;
    }
    const std::string& text = *page.page_text;
    bool out_of_lines = false;
    std::size_t at = 0;
    while (at <= text.size()) {
      const auto end = std::min(text.find('\n', at), text.size());
      std::string line = reported_name(std::string_view(text).substr(at, end - at));
      at = end + 1;
      if (line.empty()) {
        continue;
      }
      if (line_budget_ <= 1) {
        truncated_ = true;
        out_of_lines = true;
        break;
      }
      --line_budget_;
      ElementNode& child = out.children.emplace_back();
      child.role = "text";
      child.name = std::move(line);
    }
    const auto whole = static_cast<std::size_t>(*page.page_characters);
    if (out_of_lines || count_chars(text) < whole) {
      ElementNode& mark = out.children.emplace_back();
      mark.role = "text";
      mark.name = "… " + cut_mark(whole);
    }
  }

  // A text box's text as its value, or a text leaf's words as its name. A secret's text never
  // leaves the helper: a password field is never asked.
  void ask_text(Node& node, bool as_value) {
    node.text_asked = true;
    node.text_as_value = as_value;
    Node* asked = &node;
    pipe_.get_property(
        node.ref, kTextInterface, "CharacterCount", [this, asked, as_value](const Reply& count) {
          const std::int32_t characters = read_int_property(count).value_or(0);
          if (as_value && keeps_end(asked->out.role) && characters > 0) {
            if (const Node* bar = scroll_bar_of(*asked)) {
              ask_terminal_view(*asked, *bar, characters);
              return;
            }
          }
          const TextRange range = as_value ? value_range(characters, keeps_end(asked->out.role))
                                           : TextRange{0, text_end(characters)};
          if (range.end <= range.first) {
            if (as_value) {
              asked->out.value = Json(std::string());
            }
            return;
          }
          pipe_.call(asked->ref, kTextInterface, "GetText", {range.first, range.end},
                     [asked, as_value, characters](const Reply& reply) {
                       const std::string text = read_text(reply).value_or("");
                       if (as_value) {
                         set_text_value(asked->out, text, characters);
                       } else {
                         asked->out.name = reported_name(text);
                       }
                     });
        });
  }

  // The terminal's own scroll bar, read in this walk; null when it has none.
  const Node* scroll_bar_of(const Node& node) const {
    for (const auto child : node.children) {
      if (child >= 0) {
        const Node& each = nodes_[static_cast<std::size_t>(child)];
        if (each.role == static_cast<std::uint32_t>(ATSPI_ROLE_SCROLL_BAR)) {
          return &each;
        }
      }
    }
    return nullptr;
  }

  // A terminal's view, where its offsets run over its history (see terminal_view_range): the
  // line at the top of its view and the boxes of its first and last cells, then the text of the
  // view. A terminal that is no such grid is read by its end as any other.
  void ask_terminal_view(Node& node, const Node& bar, std::int32_t characters) {
    struct View {
      std::optional<double> top;
      std::optional<Rect> first;
      std::optional<Rect> last;
      int answers = 0;
    };
    auto view = std::make_shared<View>();
    Node* asked = &node;
    const auto answered = [this, asked, view, characters] {
      if (++view->answers < 3) {
        return;
      }
      const auto grid = terminal_view_range(characters, view->top, view->first, view->last);
      const TextRange range = grid ? *grid : value_range(characters, true);
      const bool whole = grid && range.end - range.first == characters;
      pipe_.call(asked->ref, kTextInterface, "GetText", {range.first, range.end},
                 [asked, characters, whole](const Reply& reply) {
                   set_text_value(asked->out, read_text(reply).value_or(""), characters, whole);
                 });
    };
    // Asked of the scroll bar only when it lists the interface (see describe).
    const ObjectRef bar_ref = bar.ref;
    pipe_.call(bar_ref, kAccessibleInterface, "GetInterfaces", {},
               [this, bar_ref, view, answered](const Reply& names) {
                 const auto listed = read_texts(names).value_or(std::vector<std::string>{});
                 if (std::find(listed.begin(), listed.end(), kValueInterface) == listed.end()) {
                   answered();
                   return;
                 }
                 pipe_.get_property(bar_ref, kValueInterface, "CurrentValue",
                                    [view, answered](const Reply& reply) {
                                      view->top = read_number_property(reply);
                                      answered();
                                    });
               });
    for (const std::int32_t offset : {0, characters - 1}) {
      pipe_.call(node.ref, kTextInterface, "GetCharacterExtents",
                 {offset, static_cast<std::uint32_t>(ATSPI_COORD_TYPE_SCREEN)},
                 [view, answered, offset](const Reply& reply) {
                   (offset == 0 ? view->first : view->last) = read_four_ints(reply);
                   answered();
                 });
    }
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

  // Refs, up to the cap, by the tiers of ref_tier, each in tree order.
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
      const auto tier =
          ref_tier(RefCandidate{.role = node.out.role,
                                .name = node.out.name,
                                .typed_into = typed_into(node),
                                .has_children = !node.children.empty(),
                                .named_ancestor = named_ancestor(node),
                                .unseen = inside_unseen(node) || not_showing(node),
                                .hidden = hidden_from_person(node) || under_hidden(node)});
      if (tier) {
        tiers[static_cast<std::size_t>(*tier)].push_back(&node);
      }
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
    out.hidden = node.hidden || hidden_from_person(node) || under_hidden(node);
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
    add_page_lines(node, out);
    return out;
  }

  CallPipe& pipe_;
  ObjectRef frame_;
  WalkLimits limits_;
  bool frame_app_answers_get_all_;
  bool toolkit_reports_showing_;
  bool toolkit_marks_hidden_;
  bool toolkit_hides_with_parts_;
  std::deque<Node> nodes_;  // a deque: a node stays where it is while others are added
  int reserved_ = 0;        // nodes added or allowed for, each once
  std::map<std::pair<std::string, std::string>, const std::string*> names_by_ref_;
  std::deque<Sheet> sheets_;
  std::vector<Node*> pages_;  // in tree order
  int line_budget_ = 0;       // lines of page text the node budget leaves room for
  bool truncated_ = false;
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

}  // namespace

WalkResult walk_tree(const BusFrame& found, const WalkLimits& limits,
                     std::chrono::milliseconds call_limit) {
  CallPipe pipe(atspi_get_a11y_bus(), limits.deadline, call_limit);
  const AppRoute route = route_to_app(pipe, found.app);
  return PipedWalk(pipe, found.frame, limits, answers_get_all(route.toolkit),
                   reports_showing(route.toolkit, route.version),
                   marks_hidden(route.toolkit, route.version), hides_with_its_parts(route.toolkit))
      .run();
}

}  // namespace nrv::desktop
