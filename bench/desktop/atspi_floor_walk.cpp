// The floor for the helper's element-tree read: the same window's tree walked in process with
// libatspi alone, reading what a read cannot do without (role, name, description, states and
// children), with no process start, no window lookup and no reply to write.
//
//     nrv_atspi_floor_walk <pid> <title> [--focus|--text] [--as-helper]
//                                                            prints: <nodes> nodes in <ms> ms
//
// The frame is the process's first whose name holds <title> (apps add their own name to it). A
// sheet (an element of more than 100,000 children that manages them: Calc's) is read as the
// cells in view, each asked its name and its text, as the helper reads it. With --focus, the
// search for the focused element instead: the shown elements asked their states and children,
// what does not show and a sheet's cells left out, as the helper's search goes. With --text, every
// node that has a text is asked for it too, as a read that gives a terminal's screen or a
// document as a value must. With --as-helper, the walk keeps to the nodes the helper's read
// takes, judged by the helper's own rules (its library's functions): at most 20,000 (its largest
// --max-nodes), 40 levels deep, the insides of an element out of sight left out unless it is
// merely scrolled away, and what the helper reads but leaves out of its answer (a closed menu's
// items, words inside what is hidden from the person) read and not counted.

#include <atspi/atspi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "element_reads.hpp"

namespace {

struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using Owned = std::unique_ptr<T, Unref>;
struct Free {
  void operator()(gpointer memory) const { g_free(memory); }
};
struct ArrayFree {
  void operator()(GArray* array) const { g_array_free(array, TRUE); }
};

bool has(AtspiStateSet* states, AtspiStateType state) {
  return states != nullptr && atspi_state_set_contains(states, state);
}

std::string text_of(AtspiAccessible* node) {
  Owned<AtspiText> text(atspi_accessible_get_text_iface(node));
  if (!text) {
    return {};
  }
  const gint count = atspi_text_get_character_count(text.get(), nullptr);
  std::unique_ptr<gchar, Free> got(
      count > 0 ? atspi_text_get_text(text.get(), 0, std::min(count, 2000), nullptr) : nullptr);
  return got ? std::string(got.get()) : std::string();
}

// The row and column of the cell at a point of the sheet.
bool cell_at(AtspiComponent* area, AtspiTable* table, gint x, gint y, gint& row, gint& column) {
  Owned<AtspiAccessible> cell(
      atspi_component_get_accessible_at_point(area, x, y, ATSPI_COORD_TYPE_SCREEN, nullptr));
  if (!cell) {
    return false;
  }
  const gint index = atspi_accessible_get_index_in_parent(cell.get(), nullptr);
  row = atspi_table_get_row_at_index(table, index, nullptr);
  column = atspi_table_get_column_at_index(table, index, nullptr);
  return row >= 0 && column >= 0;
}

// The cells in view, each asked its name and its text.
int read_sheet(AtspiAccessible* sheet) {
  Owned<AtspiComponent> area(atspi_accessible_get_component_iface(sheet));
  Owned<AtspiTable> table(atspi_accessible_get_table_iface(sheet));
  if (!area || !table) {
    return 0;
  }
  std::unique_ptr<AtspiRect, Free> extents(
      atspi_component_get_extents(area.get(), ATSPI_COORD_TYPE_SCREEN, nullptr));
  gint first_row = 0;
  gint first_column = 0;
  gint last_row = 0;
  gint last_column = 0;
  if (!extents ||
      !cell_at(area.get(), table.get(), extents->x + 1, extents->y + 1, first_row, first_column) ||
      !cell_at(area.get(), table.get(), extents->x + extents->width - 2,
               extents->y + extents->height - 2, last_row, last_column)) {
    return 0;
  }
  int count = 0;
  for (gint row = first_row; row <= last_row; ++row) {
    for (gint column = first_column; column <= last_column; ++column) {
      Owned<AtspiAccessible> cell(atspi_table_get_accessible_at(table.get(), row, column, nullptr));
      if (cell) {
        std::unique_ptr<gchar, Free> name(atspi_accessible_get_name(cell.get(), nullptr));
        text_of(cell.get());
        ++count;
      }
    }
  }
  return count;
}

constexpr gint kMostManagedChildren = 100'000;

bool g_read_text = false;
bool g_as_helper = false;
constexpr int kHelperMaxDepth = 40;
constexpr int kHelperMaxNodes = 20'000;
int g_walked = 0;

// The helper's judgement of the app's toolkit, as its read makes it for the frame's app.
bool g_reports_showing = true;
bool g_marks_hidden = false;

// What the helper's rules ask of the elements above one: its ancestors, the parent last.
struct Above {
  std::vector<nrv::desktop::Sight> line;
  bool parent_hidden_from_person = false;
};

std::uint64_t state_bits(GArray* list) {
  std::uint64_t bits = 0;
  for (guint i = 0; list != nullptr && i < list->len; ++i) {
    const auto state = g_array_index(list, AtspiStateType, i);
    if (state < 64) {
      bits |= std::uint64_t{1} << state;
    }
  }
  return bits;
}

// Returns the nodes the read counts.
int walk(AtspiAccessible* node, bool focus_search, int& focused, int depth, Above& above) {
  ++g_walked;
  const AtspiRole role = atspi_accessible_get_role(node, nullptr);
  if (!focus_search) {
    std::unique_ptr<gchar, Free> name(atspi_accessible_get_name(node, nullptr));
    std::unique_ptr<gchar, Free> description(atspi_accessible_get_description(node, nullptr));
  }
  Owned<AtspiStateSet> states(atspi_accessible_get_state_set(node));
  std::unique_ptr<GArray, ArrayFree> list(states ? atspi_state_set_get_states(states.get())
                                                 : nullptr);
  if (g_read_text) {
    text_of(node);
  }
  if (focus_search) {
    focused += has(states.get(), ATSPI_STATE_FOCUSED) ? 1 : 0;
    if (!has(states.get(), ATSPI_STATE_SHOWING)) {
      return 1;
    }
  }
  const bool showing = has(states.get(), ATSPI_STATE_SHOWING);
  int count = 1;
  bool hidden_from_person = false;
  if (g_as_helper) {
    if (depth == 0 && !showing && !has(states.get(), ATSPI_STATE_ICONIFIED)) {
      g_reports_showing = false;
      g_marks_hidden = false;
    }
    const std::vector<std::string> names = nrv::desktop::state_names_of(state_bits(list.get()));
    const auto parent_role = above.line.empty() ? std::nullopt : above.line.back().role;
    const bool in_menu =
        parent_role && nrv::desktop::is_menu_role(static_cast<AtspiRole>(*parent_role));
    const bool out_of_sight =
        depth > 0 && nrv::desktop::hidden_by_states(names, g_reports_showing, in_menu);
    const bool hidden = out_of_sight && !nrv::desktop::scrolled_away(
                                            static_cast<std::uint32_t>(role),
                                            [&above](int up) -> std::optional<nrv::desktop::Sight> {
                                              const auto at = static_cast<std::size_t>(up);
                                              if (at >= above.line.size()) {
                                                return std::nullopt;
                                              }
                                              return above.line[above.line.size() - 1 - at];
                                            });
    const bool only_shows = role == ATSPI_ROLE_LABEL || role == ATSPI_ROLE_STATIC ||
                            role == ATSPI_ROLE_ANIMATION || role == ATSPI_ROLE_ICON ||
                            role == ATSPI_ROLE_IMAGE;
    // Read, but not in the helper's answer.
    if (hidden && depth > 0 && (in_menu || (only_shows && above.parent_hidden_from_person))) {
      count = 0;
    }
    hidden_from_person =
        g_marks_hidden && depth > 0 && !showing && !has(states.get(), ATSPI_STATE_VISIBLE);
    if (hidden || depth >= kHelperMaxDepth) {
      return count;
    }
  }
  const gint children = atspi_accessible_get_child_count(node, nullptr);
  if (children > kMostManagedChildren && has(states.get(), ATSPI_STATE_MANAGES_DESCENDANTS)) {
    return count + (focus_search ? 0 : read_sheet(node));
  }
  above.line.push_back(nrv::desktop::Sight{static_cast<std::uint32_t>(role), showing});
  const bool parent_hidden = above.parent_hidden_from_person;
  for (gint i = 0; i < children; ++i) {
    if (g_as_helper && g_walked >= kHelperMaxNodes) {
      break;
    }
    Owned<AtspiAccessible> child(atspi_accessible_get_child_at_index(node, i, nullptr));
    if (child) {
      above.parent_hidden_from_person = hidden_from_person;
      count += walk(child.get(), focus_search, focused, depth + 1, above);
    }
  }
  above.parent_hidden_from_person = parent_hidden;
  above.line.pop_back();
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view mode;
  bool usage = argc < 3;
  for (int i = 3; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--as-helper") {
      g_as_helper = true;
    } else if ((flag == "--focus" || flag == "--text") && mode.empty()) {
      mode = flag;
    } else {
      usage = true;
    }
  }
  if (usage) {
    std::fprintf(stderr, "usage: %s <pid> <title> [--focus|--text] [--as-helper]\n", argv[0]);
    return 2;
  }
  const bool focus_search = mode == "--focus";
  g_read_text = mode == "--text";
  const auto pid = static_cast<guint>(std::strtoul(argv[1], nullptr, 10));
  const std::string title = argv[2];
  atspi_init();
  Owned<AtspiAccessible> desktop(atspi_get_desktop(0));
  Owned<AtspiAccessible> frame;
  const gint apps = atspi_accessible_get_child_count(desktop.get(), nullptr);
  for (gint a = 0; a < apps && !frame; ++a) {
    Owned<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.get(), a, nullptr));
    if (!app || atspi_accessible_get_process_id(app.get(), nullptr) != pid) {
      continue;
    }
    const gint windows = atspi_accessible_get_child_count(app.get(), nullptr);
    for (gint w = 0; w < windows && !frame; ++w) {
      Owned<AtspiAccessible> candidate(atspi_accessible_get_child_at_index(app.get(), w, nullptr));
      std::unique_ptr<gchar, Free> name(
          candidate ? atspi_accessible_get_name(candidate.get(), nullptr) : nullptr);
      if (name && std::string_view(name.get()).find(title) != std::string_view::npos) {
        frame = std::move(candidate);
      }
    }
  }
  if (!frame) {
    std::fprintf(stderr, "no frame titled %s in process %u\n", title.c_str(), pid);
    return 1;
  }
  Owned<AtspiAccessible> app(atspi_accessible_get_application(frame.get(), nullptr));
  std::unique_ptr<gchar, Free> toolkit(app ? atspi_accessible_get_toolkit_name(app.get(), nullptr)
                                           : nullptr);
  std::unique_ptr<gchar, Free> version(
      app ? atspi_accessible_get_toolkit_version(app.get(), nullptr) : nullptr);
  const auto word = [](const std::unique_ptr<gchar, Free>& text) {
    return text ? std::optional<std::string>(text.get()) : std::nullopt;
  };
  g_reports_showing = nrv::desktop::reports_showing(word(toolkit), word(version));
  g_marks_hidden = nrv::desktop::marks_hidden(word(toolkit), word(version));
  const auto start = std::chrono::steady_clock::now();
  int focused = 0;
  Above above;
  const int nodes = walk(frame.get(), focus_search, focused, 0, above);
  const auto ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
  std::printf("%d nodes in %.1f ms\n", nodes, ms.count());
  return 0;
}
