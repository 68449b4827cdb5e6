/*
 * Turns AT-SPI elements into ElementNode records: role, name, description, sorted state names,
 * value, actions and screen box, each cleaned and capped to the reported lengths. read_node does
 * the cheap reading, complete_node adds the actions, and read_element does both and adds the box
 * from extents_of. Helpers decide per toolkit whether "showing" and "visible" can be believed and
 * whether boxes are counted within the window. For window-relative toolkits, the box is moved by
 * the X window's origin. connect_accessibility starts libatspi and sets the per-call limit, which
 * within then narrows to each deadline.
 */
#include "element_reads.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "glib_handles.hpp"
#include "nrv/base/text.hpp"
#include "roles.hpp"
#include "value_cut.hpp"

namespace nrv::desktop {

// Drops the one reference an AccessiblePtr owns, so each AccessiblePtr must be built from a
// reference of its own (g_object_ref or a getter that hands one over).
void AccessibleRelease::operator()(AtspiAccessible* accessible) const {
  g_object_unref(accessible);
}

namespace {

// Held as int32 so that std::clamp can take character counts, which are int32, with the same type.
constexpr auto kMaxValueChars = static_cast<std::int32_t>(kMaxReportedValueChars);

// How long one libatspi call may wait, as connect_accessibility was told.
std::chrono::milliseconds g_call_limit{3'000};

// Only the value roles (the list is_value_role repeats) ask the Value interface; a missing
// interface or a failed read gives no value, not 0.
std::optional<Json> value_of(AtspiAccessible* node, std::string_view role) {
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

// The view of a terminal that is a grid of cells over its history (see terminal_view_range).
std::optional<TextRange> terminal_view_of(AtspiAccessible* node, AtspiText* text, gint count) {
  std::optional<double> top;
  ErrorSlot error;
  const gint children = atspi_accessible_get_child_count(node, error.out());
  for (gint i = 0; !error && i < std::min(children, 16) && !top; ++i) {
    AccessiblePtr child(atspi_accessible_get_child_at_index(node, i, error.out()));
    if (!child || error) {
      break;
    }
    // A child whose role cannot be read is skipped with its error cleared, so the next child is
    // still tried; only a failure to fetch a child ends the search.
    if (atspi_accessible_get_role(child.get(), error.out()) != ATSPI_ROLE_SCROLL_BAR || error) {
      error.clear();
      continue;
    }
    GObjectPtr<AtspiValue> value(atspi_accessible_get_value_iface(child.get()));
    const double line = value ? atspi_value_get_current_value(value.get(), error.out()) : 0.0;
    if (value && !error) {
      top = line;
    }
  }
  if (!top || count <= 0) {
    return std::nullopt;
  }
  const auto cell = [text](gint offset) -> std::optional<Rect> {
    ErrorSlot failed;
    std::unique_ptr<AtspiRect, GFreeRelease> box(
        atspi_text_get_character_extents(text, offset, ATSPI_COORD_TYPE_SCREEN, failed.out()));
    if (!box || failed) {
      return std::nullopt;
    }
    return Rect{box->x, box->y, box->width, box->height};
  };
  // The last cell is at offset count - 1, so with count 0 no box is asked for; that case already
  // returned above.
  return terminal_view_range(count, top, cell(0), cell(count - 1));
}

// The element's value, and the whole length of its text when the value was cut.
void read_value(AtspiAccessible* node, ElementNode& out) {
  const std::string_view role = out.role;
  if (text_is_its_value(role)) {
    // Each interface getter answers null when the element does not implement it.
    GObjectPtr<AtspiText> text(atspi_accessible_get_text_iface(node));
    ErrorSlot error;
    const gint count = text ? atspi_text_get_character_count(text.get(), error.out()) : 0;
    std::optional<TextRange> view;
    if (text && !error && keeps_end(role)) {
      view = terminal_view_of(node, text.get(), count);
    }
    // A terminal without a grid view still keeps its end, through value_range.
    const TextRange range = view ? *view : value_range(error ? 0 : count, keeps_end(role));
    std::string content =
        text && !error && range.end > range.first
            ? take_text(atspi_text_get_text(text.get(), range.first, range.end, error.out()))
            : "";
    set_text_value(out, error ? std::string() : content, error ? 0 : count,
                   view && range.end - range.first == count);
    return;
  }
  out.value = value_of(node, role);
}

// Stops at the first failed call, keeping the names read so far; unnamed actions are left out.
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
  // A fresh X connection is opened on each call, and no answer is given when it fails.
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

}  // namespace

// Returns false once the deadline has passed; otherwise sets libatspi's process-wide timeout to
// the time left, rounded up and capped at g_call_limit. Example: 250.3 ms left with a limit of
// 3000 gives 251 ms. A max deadline means no deadline, so it gives the full limit.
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

// A negative count, as from a failed read, gives 0.
std::int32_t text_end(std::int32_t character_count) {
  return std::clamp(character_count, 0, kMaxValueChars);
}

// A password field's text is never reported as its value, whatever the role list says.
bool text_is_its_value(std::string_view role) {
  return role != "password" && (role_holds_typed_text(role) || role == "terminal");
}

// Both conditions are needed: many children alone, or the state alone, does not make a sheet.
bool is_sheet(std::int32_t child_count, const std::vector<std::string>& states) {
  return child_count > kMostManagedChildren && has_state(states, "manages-descendants");
}

bool keeps_end(std::string_view role) { return role == "terminal"; }

// A terminal's screen ends in the blank lines below its prompt: the end asked for reaches this
// much further back, so that the blanks dropped leave the value its full length.
constexpr std::int32_t kTerminalBlankLines = 200;

// For a terminal, the range is the last kMaxValueChars + 200 characters, ending at count; for
// example, count kMaxValueChars + 500 starts at 300. For anything else, it starts at 0 and is cut
// at kMaxValueChars.
TextRange value_range(std::int32_t count, bool keep_end) {
  if (keep_end) {
    const std::int32_t kept = std::clamp(count, 0, kMaxValueChars + kTerminalBlankLines);
    return TextRange{count - kept, count};
  }
  return TextRange{0, std::clamp(count, 0, kMaxValueChars)};
}

// Takes the first and last character cells as a grid: columns = across / cell width + 1 and rows =
// down / cell height + 1, and these must multiply to count. Example: 8x16 cells from (0,0) to
// (632,368) give 80 columns and 24 rows for count 1920. A top line of 100 then gives offsets 8000
// to 9920. At most the last kMostTerminalCells of the range are kept.
std::optional<TextRange> terminal_view_range(std::int32_t count, std::optional<double> top_line,
                                             const std::optional<Rect>& first_cell,
                                             const std::optional<Rect>& last_cell) {
  if (count <= 0 || !top_line || !first_cell || !last_cell || !std::isfinite(*top_line) ||
      *top_line < 0 || first_cell->width <= 0 || first_cell->height <= 0) {
    return std::nullopt;
  }
  const long across = last_cell->x - first_cell->x;
  const long down = last_cell->y - first_cell->y;
  // Cells that do not line up on whole steps of the first cell's size mean the text is no grid.
  if (across < 0 || down < 0 || across % first_cell->width != 0 || down % first_cell->height != 0) {
    return std::nullopt;
  }
  const std::int64_t columns = across / first_cell->width + 1;
  const std::int64_t rows = down / first_cell->height + 1;
  if (columns * rows != count) {
    return std::nullopt;
  }
  const std::int64_t first = static_cast<std::int64_t>(std::llround(*top_line)) * columns;
  const std::int64_t end = first + count;
  // The end must fit the int32 offsets libatspi takes.
  if (end > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return TextRange{static_cast<std::int32_t>(std::max(first, end - kMostTerminalCells)),
                   static_cast<std::int32_t>(end)};
}

// Anything but a terminal keeps its start, and gets value_length only when the count exceeds
// kMaxValueChars. A terminal drops trailing blanks and keeps its last kMaxReportedValueChars
// characters. value_length is set only when something was cut.
void set_text_value(ElementNode& node, std::string_view text, std::int32_t count, bool whole) {
  const auto length = static_cast<std::size_t>(std::max(count, 0));
  if (!keeps_end(node.role)) {
    if (count > kMaxValueChars) {
      // The start kept, and the cut said in the value itself as well as beside it.
      node.value = Json(keep_start(reported_value(text), length, kMaxReportedValueChars));
      node.value_length = count;
      return;
    }
    node.value = Json(reported_value(text));
    return;
  }
  const auto end = text.find_last_not_of(" \t\n\r");
  const std::string_view shown = text.substr(0, end == std::string_view::npos ? 0 : end + 1);
  // kept and shown are compared by bytes: a shorter kept means the end cut something off.
  const std::string kept = last_chars(shown, kMaxReportedValueChars);
  // Cut when the text read was the end of the screen's, or holds more than the value kept.
  if (whole && kept.size() < shown.size()) {
    const std::size_t all = count_chars(shown);
    node.value = Json(keep_end(shown, all, kMaxReportedValueChars));
    node.value_length = static_cast<std::int64_t>(all);
    return;
  }
  if (!whole &&
      (kept.size() < shown.size() || count > static_cast<std::int32_t>(count_chars(text)))) {
    node.value =
        Json(keep_end(shown, std::max(length, count_chars(shown)), kMaxReportedValueChars));
    node.value_length = count;
    return;
  }
  node.value = Json(kept);
}

// Roles whose text stands in for a name they do not carry; read_node reads that text only when the
// name is empty.
bool text_is_its_name(std::string_view role) {
  return role == "text" || role == "paragraph" || role == "heading" || role == "caption" ||
         role == "status" || role == "alert" || role == "generic" || role == "cell" ||
         role == "listitem" || role == "blockquote" || role == "definition" || role == "term" ||
         role == "button" || role == "link";
}

// Each set bit becomes the GEnum nick of that AtspiStateType, and bits with no enum value are
// skipped. The enum class is referenced once and kept for the process. "disabled" is added when
// neither enabled nor sensitive is set, and the names are sorted.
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

// States outside 0 to 63 cannot be put in the mask and are dropped.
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

// A toolkit that does not report showing (GTK 4, by reports_showing) never has an element counted
// hidden here.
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

// Only a toolkit named "gtk" (in any case) whose version starts with "4." is said not to report
// showing; with no toolkit name it is believed to.
bool reports_showing(const std::optional<std::string>& toolkit,
                     const std::optional<std::string>& version) {
  const bool gtk = toolkit && g_ascii_strcasecmp(toolkit->c_str(), "gtk") == 0;
  return !(gtk && version && version->starts_with("4."));
}

namespace {

// take_text gives an empty string rather than nothing, so both fields hold values whenever
// toolkit_words returns.
struct ToolkitWords {
  std::optional<std::string> name;
  std::optional<std::string> version;
};

// The toolkit the node's app names, and its version; nothing when the node has no app.
std::optional<ToolkitWords> toolkit_words(AtspiAccessible* node) {
  // No error slot is passed: a failure only leaves the app null.
  AccessiblePtr app(atspi_accessible_get_application(node, nullptr));
  if (!app) {
    return std::nullopt;
  }
  ErrorSlot error;
  ToolkitWords words;
  words.name = take_text(atspi_accessible_get_toolkit_name(app.get(), error.out()));
  error.clear();
  words.version = take_text(atspi_accessible_get_toolkit_version(app.get(), error.out()));
  return words;
}

}  // namespace

std::string toolkit_name_of(AtspiAccessible* node) {
  const auto words = toolkit_words(node);
  return words && words->name ? *words->name : std::string();
}

// Both flags come from reports_showing: one takes its answer and the other its negation. A node
// without an app gets a default Toolkit.
Toolkit toolkit_of(AtspiAccessible* node) {
  const auto words = toolkit_words(node);
  if (!words) {
    return {};
  }
  const bool shows = reports_showing(words->name, words->version);
  return Toolkit{shows, !shows};
}

// Qt of any version, and GTK 3.x, are taken to mark hidden elements by clearing both showing and
// visible.
bool marks_hidden(const std::optional<std::string>& toolkit,
                  const std::optional<std::string>& version) {
  if (!toolkit) {
    return false;
  }
  if (g_ascii_strcasecmp(toolkit->c_str(), "qt") == 0) {
    return true;
  }
  return g_ascii_strcasecmp(toolkit->c_str(), "gtk") == 0 && version && version->starts_with("3.");
}

// Either state means the element can be seen; without both, only a toolkit that marks hiding that
// way makes it hidden.
bool hidden_from_person(AtspiAccessible* node, const std::vector<std::string>& states) {
  if (has_state(states, "showing") || has_state(states, "visible")) {
    return false;
  }
  const auto words = toolkit_words(node);
  return words && marks_hidden(words->name, words->version);
}

bool toolkit_marks_hidden(AtspiAccessible* node) {
  const auto words = toolkit_words(node);
  return words && marks_hidden(words->name, words->version);
}

// Only Qt, compared without regard to case.
bool hides_with_its_parts(const std::optional<std::string>& toolkit) {
  return toolkit && g_ascii_strcasecmp(toolkit->c_str(), "qt") == 0;
}

bool toolkit_hides_with_its_parts(AtspiAccessible* node) {
  const auto words = toolkit_words(node);
  return words && hides_with_its_parts(words->name);
}

// The box is asked for in screen coordinates. A window-relative toolkit's box is moved by its X
// window's origin, and stays as reported when that window is not found. Each call looks up the
// toolkit, and for such toolkits opens X as well.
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

// States are read before the role because web_role needs "editable". A missing name is then filled
// from a label for typed-text and password fields, and from the element's own text (up to
// text_end) for roles in text_is_its_name. A ref is wanted only when want_refs is set.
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
  read_value(node, out);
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

// Actions are read apart from read_node, for read_element and any caller that needs them.
void complete_node(AtspiAccessible* node, ElementNode& out) { out.actions = action_names(node); }

bool is_value_role(std::string_view role) {
  return role == "slider" || role == "spinbutton" || role == "progressbar" || role == "scrollbar" ||
         role == "meter";
}

// Copies at most kMaxNameChars * 4 + 8 bytes, enough for that many UTF-8 characters, and turns
// each object replacement character into a space. It then trims blanks at both ends and cuts to
// kMaxNameChars characters. Example: " File \n" gives "File".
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

// The byte cut at four times the character limit only bounds the work; take_chars makes the cut by
// characters.
std::string reported_value(std::string_view raw) {
  return nrv::take_chars(raw.substr(0, std::min(raw.size(), kMaxReportedValueChars * 4)),
                         kMaxReportedValueChars);
}

// atspi_init answers 0, or 1 when already started, on success; anything above is a failure. The
// limit is kept for within and set at once as both timeouts.
std::expected<void, HelperError> connect_accessibility(std::chrono::milliseconds call_timeout) {
  if (atspi_init() > 1) {
    return std::unexpected(accessibility_error("The accessibility bus could not be reached."));
  }
  g_call_limit = call_timeout;
  const int ms = static_cast<int>(call_timeout.count());
  atspi_set_timeout(ms, ms);
  return {};
}

// Asks the desktop's child count as a probe: an error means the bus holds a desktop but does not
// answer.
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

// Reads the bus name and path from the AtspiObject fields; any null along the way gives an empty
// ObjectRef.
ObjectRef object_of(AtspiAccessible* accessible) {
  const auto* object = reinterpret_cast<const AtspiObject*>(accessible);
  if (object == nullptr || object->app == nullptr || object->app->bus_name == nullptr ||
      object->path == nullptr) {
    return {};
  }
  return ObjectRef{object->app->bus_name, object->path};
}

// An empty path gives the frame itself; any index with no child gives nullptr.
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

// Refs are never wanted here; the full read adds the actions and the screen box.
ElementNode read_element(AtspiAccessible* node, std::vector<int> path) {
  ElementNode out = read_node(node, std::move(path), false);
  complete_node(node, out);
  out.bounds = extents_of(node);
  return out;
}

}  // namespace nrv::desktop
