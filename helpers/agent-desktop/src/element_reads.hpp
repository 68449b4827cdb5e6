#pragma once

// What one element says of itself, asked through libatspi one question at a time, and the rules
// of sight that both the pipelined walk and the search judge elements by.

#include <atspi/atspi.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accessible_tree.hpp"

namespace nrv::desktop {

inline constexpr const char* kAccessibleInterface = "org.a11y.atspi.Accessible";
inline constexpr const char* kActionInterface = "org.a11y.atspi.Action";
inline constexpr const char* kComponentInterface = "org.a11y.atspi.Component";
inline constexpr const char* kTableInterface = "org.a11y.atspi.Table";
inline constexpr const char* kTextInterface = "org.a11y.atspi.Text";
inline constexpr const char* kValueInterface = "org.a11y.atspi.Value";
// Where every app keeps its root object.
inline constexpr const char* kAppRootPath = "/org/a11y/atspi/accessible/root";

// More children than a list shows rows: the cells of a sheet, which Calc counts in billions and
// makes each of anew when asked. An element that claims more and manages its descendants is read
// by what it shows, never child by child.
inline constexpr std::int32_t kMostManagedChildren = 100'000;
bool is_sheet(std::int32_t child_count, const std::vector<std::string>& states);

// libatspi asks one question at a time and waits for each answer as long as its timeout says:
// before a question its timeout is cut to what is left of the deadline, so that an app that
// never answers costs a read its deadline rather than the call limit once a question. False
// once the deadline has passed: no question is asked then.
bool within(Clock::time_point deadline);

HelperError accessibility_error(std::string message);

// The text, owned and freed; empty for null.
std::string take_text(gchar* raw);

// The first characters of a text box's text to ask for: asking past the end, Gecko and Qt
// answer nothing at all (GTK clips the range), and an end of -1 would fetch a whole document.
std::int32_t text_end(std::int32_t character_count);

// Whether the element's text is read as its value: a field's typed text (never a password's) or
// a terminal's screen.
bool text_is_its_value(std::string_view role);
// Whether a read keeps the end of the element's long text rather than its start: a terminal's
// end holds its prompt and its latest output.
bool keeps_end(std::string_view role);
// The characters [first, end) of an element's text of `count` characters that a read asks for as
// its value.
struct TextRange {
  std::int32_t first = 0;
  std::int32_t end = 0;
};
TextRange value_range(std::int32_t count, bool keep_end);
// Konsole counts its terminal's text as the cells of its screen, row by row, yet places the
// offsets over its history and screen together: offset 0 is the oldest line it keeps, so that
// once output has scrolled, the first `count` offsets are old lines, and the rows of a screen
// that has not filled are blank. The view a person sees starts at the line its scroll bar's
// value gives; the boxes of the first and last cells give the grid's columns and rows, which
// must hold `count` cells. The range of that view (its last cells when it holds more than a
// read takes), or none when the terminal is not such a grid.
std::optional<TextRange> terminal_view_range(std::int32_t count, std::optional<double> top_line,
                                             const std::optional<Rect>& first_cell,
                                             const std::optional<Rect>& last_cell);
// The most cells of a terminal's view a read asks for.
inline constexpr std::int32_t kMostTerminalCells = 65'536;

// The element's value from the text read of its value_range; a value cut short says the whole
// length of the text it was cut from. `whole` says the text read is all there is to read (a
// terminal's whole view), whatever `count` says.
void set_text_value(ElementNode& node, std::string_view text, std::int32_t count,
                    bool whole = false);

// Whether the element's text is what a person reads of it: an element of page text with no name
// (Gecko's paragraphs and text leaves carry their words as text, not as a name), or a button or
// link named by its words. Gecko works out such a name from its page text, which it holds only
// once something has asked for page text: asked before then, a page's "Sign in" button answers
// no name, yet its text says it.
bool text_is_its_name(std::string_view role);

// AT-SPI's state names for a state bit set (bit N is state N), sorted, with "disabled" for an
// element that reports neither enabled nor sensitive: GTK 4 reports only "sensitive" and
// LibreOffice's paragraphs only "enabled" on elements a person uses.
std::vector<std::string> state_names_of(std::uint64_t bits);
std::vector<std::string> state_names(AtspiAccessible* node);
bool has_state(const std::vector<std::string>& states, std::string_view state);

bool is_value_role(std::string_view role);

// Whether the element is out of sight, so that its insides are not read: visible yet not showing,
// where its toolkit says which elements show, or not showing inside a menu. GTK 4 sets "showing"
// on no element below the window, and there every element counts as shown.
bool hidden_by_states(const std::vector<std::string>& states, bool toolkit_reports_showing,
                      bool in_menu);

bool is_menu_role(std::optional<AtspiRole> role);

// What the scrolling rule needs of an element above one out of sight.
struct Sight {
  std::optional<std::uint32_t> role;
  bool showing = false;
};

// Whether an element out of sight is merely scrolled away, an element of a shown web page or an
// item of a shown list in a pane (or what such an item holds): the person scrolls to it, so it is
// read with its insides. What lies in a menu, a combo box or a tab is out of sight because it is
// closed or behind another, however it is scrolled. `above(n)` is the element's nth ancestor, its
// parent first; nothing past the top.
template <typename AncestorAt>
bool scrolled_away(std::optional<std::uint32_t> role, AncestorAt&& above) {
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
  // The element may lie inside an item of the list (a flow box's child holding a button): the
  // item is then out of sight with it. A shown part that is no list holds it out of sight.
  int up = 0;
  for (;; ++up) {
    const std::optional<Sight> at = above(up);
    if (!at || closes(at->role) || (at->showing && !lists(at->role))) {
      return false;
    }
    if (lists(at->role)) {
      break;
    }
  }
  for (;; ++up) {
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
                     const std::optional<std::string>& version);

struct Toolkit {
  bool reports_showing = true;
  // GTK 4 gives positions within the window whatever coordinates are asked for.
  bool window_relative = false;
};

Toolkit toolkit_of(AtspiAccessible* node);
// The toolkit the node's app names ("GTK", "Qt", Java's bridge); empty when it names none.
std::string toolkit_name_of(AtspiAccessible* node);

// Whether the toolkit clears both "showing" and "visible" only on what is hidden from the person
// (Qt, GTK 3): there such an element is nothing a person can use, though it is listed.
bool marks_hidden(const std::optional<std::string>& toolkit,
                  const std::optional<std::string>& version);
// Whether the element is hidden so, as its app's toolkit marks it.
bool hidden_from_person(AtspiAccessible* node, const std::vector<std::string>& states);
// Whether the node's app's toolkit marks so what is hidden from the person (marks_hidden).
bool toolkit_marks_hidden(AtspiAccessible* node);
// Whether everything inside a part that the toolkit marks hidden from the person is hidden too,
// whatever it says of itself (Qt keeps a closed panel's combo box's items marked showing). GTK 3
// apps hold what shows inside parts that say nothing of their sight (a web view's page,
// LibreOffice's Name Box in its combo box).
bool hides_with_its_parts(const std::optional<std::string>& toolkit);
bool toolkit_hides_with_its_parts(AtspiAccessible* node);

// An element's place on the screen.
std::optional<Rect> extents_of(AtspiAccessible* node);

// What one node says of itself; with `want_refs`, whether its role and name call for a ref.
ElementNode read_node(AtspiAccessible* node, std::vector<int> path, bool want_refs);
// Adds what only matches and ref'd elements need: the element's actions.
void complete_node(AtspiAccessible* node, ElementNode& out);

}  // namespace nrv::desktop
