/*
 * Turns AT-SPI roles into the engine's web-style role names and sorts those names into kinds.
 * web_role looks a role up in kRoles, a table indexed directly by the role's enum value; the two
 * static_asserts prove at build time that the table has one row per role, in enum order. The other
 * functions take only the names web_role gives. role_gets_ref and role_is_actable read kActable
 * and kReadable, and role_holds_typed_text and field_type_of pick out the roles a person types
 * into.
 */
#include "roles.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace nrv::desktop {

namespace {

// Every AT-SPI role of this library version; a role missing here (a newer one) reads "generic".
constexpr std::array<std::pair<AtspiRole, std::string_view>, 130> kRoles{{
    {ATSPI_ROLE_INVALID, "generic"},
    {ATSPI_ROLE_ACCELERATOR_LABEL, "text"},
    {ATSPI_ROLE_ALERT, "alert"},
    {ATSPI_ROLE_ANIMATION, "img"},
    {ATSPI_ROLE_ARROW, "img"},
    {ATSPI_ROLE_CALENDAR, "grid"},
    {ATSPI_ROLE_CANVAS, "img"},
    {ATSPI_ROLE_CHECK_BOX, "checkbox"},
    {ATSPI_ROLE_CHECK_MENU_ITEM, "menuitemcheckbox"},
    {ATSPI_ROLE_COLOR_CHOOSER, "dialog"},
    {ATSPI_ROLE_COLUMN_HEADER, "columnheader"},
    {ATSPI_ROLE_COMBO_BOX, "combobox"},
    {ATSPI_ROLE_DATE_EDITOR, "textbox"},
    {ATSPI_ROLE_DESKTOP_ICON, "img"},
    {ATSPI_ROLE_DESKTOP_FRAME, "window"},
    {ATSPI_ROLE_DIAL, "slider"},
    {ATSPI_ROLE_DIALOG, "dialog"},
    {ATSPI_ROLE_DIRECTORY_PANE, "group"},
    {ATSPI_ROLE_DRAWING_AREA, "img"},
    {ATSPI_ROLE_FILE_CHOOSER, "dialog"},
    {ATSPI_ROLE_FILLER, "generic"},
    {ATSPI_ROLE_FOCUS_TRAVERSABLE, "generic"},
    {ATSPI_ROLE_FONT_CHOOSER, "dialog"},
    {ATSPI_ROLE_FRAME, "window"},
    {ATSPI_ROLE_GLASS_PANE, "generic"},
    {ATSPI_ROLE_HTML_CONTAINER, "generic"},
    {ATSPI_ROLE_ICON, "img"},
    {ATSPI_ROLE_IMAGE, "img"},
    {ATSPI_ROLE_INTERNAL_FRAME, "group"},
    {ATSPI_ROLE_LABEL, "text"},
    {ATSPI_ROLE_LAYERED_PANE, "generic"},
    {ATSPI_ROLE_LIST, "list"},
    {ATSPI_ROLE_LIST_ITEM, "listitem"},
    {ATSPI_ROLE_MENU, "menu"},
    {ATSPI_ROLE_MENU_BAR, "menubar"},
    {ATSPI_ROLE_MENU_ITEM, "menuitem"},
    {ATSPI_ROLE_OPTION_PANE, "group"},
    {ATSPI_ROLE_PAGE_TAB, "tab"},
    {ATSPI_ROLE_PAGE_TAB_LIST, "tablist"},
    {ATSPI_ROLE_PANEL, "group"},
    {ATSPI_ROLE_PASSWORD_TEXT, "password"},
    {ATSPI_ROLE_POPUP_MENU, "menu"},
    {ATSPI_ROLE_PROGRESS_BAR, "progressbar"},
    {ATSPI_ROLE_PUSH_BUTTON, "button"},
    {ATSPI_ROLE_RADIO_BUTTON, "radio"},
    {ATSPI_ROLE_RADIO_MENU_ITEM, "menuitemradio"},
    {ATSPI_ROLE_ROOT_PANE, "generic"},
    {ATSPI_ROLE_ROW_HEADER, "rowheader"},
    {ATSPI_ROLE_SCROLL_BAR, "scrollbar"},
    {ATSPI_ROLE_SCROLL_PANE, "generic"},
    {ATSPI_ROLE_SEPARATOR, "separator"},
    {ATSPI_ROLE_SLIDER, "slider"},
    {ATSPI_ROLE_SPIN_BUTTON, "spinbutton"},
    {ATSPI_ROLE_SPLIT_PANE, "group"},
    {ATSPI_ROLE_STATUS_BAR, "status"},
    {ATSPI_ROLE_TABLE, "table"},
    {ATSPI_ROLE_TABLE_CELL, "cell"},
    {ATSPI_ROLE_TABLE_COLUMN_HEADER, "columnheader"},
    {ATSPI_ROLE_TABLE_ROW_HEADER, "rowheader"},
    {ATSPI_ROLE_TEAROFF_MENU_ITEM, "menuitem"},
    {ATSPI_ROLE_TERMINAL, "terminal"},
    {ATSPI_ROLE_TEXT, "text"},  // "textbox" when editable, below
    {ATSPI_ROLE_TOGGLE_BUTTON, "button"},
    {ATSPI_ROLE_TOOL_BAR, "toolbar"},
    {ATSPI_ROLE_TOOL_TIP, "tooltip"},
    {ATSPI_ROLE_TREE, "tree"},
    {ATSPI_ROLE_TREE_TABLE, "treegrid"},
    {ATSPI_ROLE_UNKNOWN, "generic"},
    {ATSPI_ROLE_VIEWPORT, "generic"},
    {ATSPI_ROLE_WINDOW, "window"},
    {ATSPI_ROLE_EXTENDED, "generic"},
    {ATSPI_ROLE_HEADER, "banner"},
    {ATSPI_ROLE_FOOTER, "contentinfo"},
    {ATSPI_ROLE_PARAGRAPH, "paragraph"},
    {ATSPI_ROLE_RULER, "generic"},
    {ATSPI_ROLE_APPLICATION, "application"},
    {ATSPI_ROLE_AUTOCOMPLETE, "listbox"},
    {ATSPI_ROLE_EDITBAR, "textbox"},
    {ATSPI_ROLE_EMBEDDED, "group"},
    {ATSPI_ROLE_ENTRY, "textbox"},
    {ATSPI_ROLE_CHART, "img"},
    {ATSPI_ROLE_CAPTION, "caption"},
    {ATSPI_ROLE_DOCUMENT_FRAME, "document"},
    {ATSPI_ROLE_HEADING, "heading"},
    {ATSPI_ROLE_PAGE, "document"},
    {ATSPI_ROLE_SECTION, "generic"},
    {ATSPI_ROLE_REDUNDANT_OBJECT, "generic"},
    {ATSPI_ROLE_FORM, "form"},
    {ATSPI_ROLE_LINK, "link"},
    {ATSPI_ROLE_INPUT_METHOD_WINDOW, "window"},
    {ATSPI_ROLE_TABLE_ROW, "row"},
    {ATSPI_ROLE_TREE_ITEM, "treeitem"},
    {ATSPI_ROLE_DOCUMENT_SPREADSHEET, "document"},
    {ATSPI_ROLE_DOCUMENT_PRESENTATION, "document"},
    {ATSPI_ROLE_DOCUMENT_TEXT, "document"},
    {ATSPI_ROLE_DOCUMENT_WEB, "document"},
    {ATSPI_ROLE_DOCUMENT_EMAIL, "document"},
    {ATSPI_ROLE_COMMENT, "comment"},
    {ATSPI_ROLE_LIST_BOX, "listbox"},
    {ATSPI_ROLE_GROUPING, "group"},
    {ATSPI_ROLE_IMAGE_MAP, "img"},
    {ATSPI_ROLE_NOTIFICATION, "alert"},
    {ATSPI_ROLE_INFO_BAR, "status"},
    {ATSPI_ROLE_LEVEL_BAR, "meter"},
    {ATSPI_ROLE_TITLE_BAR, "generic"},
    {ATSPI_ROLE_BLOCK_QUOTE, "blockquote"},
    {ATSPI_ROLE_AUDIO, "audio"},
    {ATSPI_ROLE_VIDEO, "video"},
    {ATSPI_ROLE_DEFINITION, "definition"},
    {ATSPI_ROLE_ARTICLE, "article"},
    {ATSPI_ROLE_LANDMARK, "region"},
    {ATSPI_ROLE_LOG, "log"},
    {ATSPI_ROLE_MARQUEE, "marquee"},
    {ATSPI_ROLE_MATH, "math"},
    {ATSPI_ROLE_RATING, "slider"},
    {ATSPI_ROLE_TIMER, "timer"},
    {ATSPI_ROLE_STATIC, "text"},
    {ATSPI_ROLE_MATH_FRACTION, "math"},
    {ATSPI_ROLE_MATH_ROOT, "math"},
    {ATSPI_ROLE_SUBSCRIPT, "subscript"},
    {ATSPI_ROLE_SUPERSCRIPT, "superscript"},
    {ATSPI_ROLE_DESCRIPTION_LIST, "list"},
    {ATSPI_ROLE_DESCRIPTION_TERM, "term"},
    {ATSPI_ROLE_DESCRIPTION_VALUE, "definition"},
    {ATSPI_ROLE_FOOTNOTE, "note"},
    {ATSPI_ROLE_CONTENT_DELETION, "deletion"},
    {ATSPI_ROLE_CONTENT_INSERTION, "insertion"},
    {ATSPI_ROLE_MARK, "mark"},
    {ATSPI_ROLE_SUGGESTION, "generic"},
    {ATSPI_ROLE_PUSH_BUTTON_MENU, "button"},
}};

// A table with a row too many or too few for the library's role count fails the build here, not at
// run time.
static_assert(kRoles.size() == ATSPI_ROLE_LAST_DEFINED, "every AT-SPI role has its name");

// Runs at compile time. Each row's role must equal its index, which lets web_role index the table
// instead of searching it. Rows the list leaves out of the 130 are value-initialized to role 0 and
// so fail this check too.
constexpr bool table_in_enum_order() {
  for (std::size_t i = 0; i < kRoles.size(); ++i) {
    if (static_cast<std::size_t>(kRoles[i].first) != i) {
      return false;
    }
  }
  return true;
}
static_assert(table_in_enum_order(), "the role table is indexed by the AT-SPI role");

// Roles that get a ref whether or not they carry a name, except "img", which role_gets_ref lets
// through only with a name. Matching is exact and case-sensitive.
constexpr std::array<std::string_view, 27> kActable{
    "button",        "checkbox",   "radio",    "textbox",  "password", "combobox",
    "searchbox",     "spinbutton", "slider",   "link",     "menuitem", "menuitemcheckbox",
    "menuitemradio", "tab",        "listitem", "treeitem", "cell",     "columnheader",
    "rowheader",     "scrollbar",  "terminal", "option",   "switch",   "menu",
    "listbox",       "tree",       "img"};
// Roles that get a ref only when they carry a name: text to be read, not acted on.
constexpr std::array<std::string_view, 6> kReadable{"text",    "heading", "paragraph",
                                                    "caption", "status",  "alert"};

}  // namespace

// The editable test comes before the table, because the table maps ATSPI_ROLE_TEXT to "text". For
// example, (ATSPI_ROLE_TEXT, true) gives "textbox" and (ATSPI_ROLE_PASSWORD_TEXT, either) gives
// "password". Any value at or past the table's end reads "generic", as does a negative one, which
// the cast turns into a huge index.
std::string_view web_role(AtspiRole role, bool editable) {
  if (role == ATSPI_ROLE_TEXT && editable) {
    return "textbox";
  }
  const auto index = static_cast<std::size_t>(role);
  return index < kRoles.size() ? kRoles[index].second : "generic";
}

// A linear search of 27 names, cheap at this size.
bool role_is_actable(std::string_view role) {
  return std::find(kActable.begin(), kActable.end(), role) != kActable.end();
}

// The actable list is tried first, so a control needs no name: ("button", false) gives true and
// ("img", false) gives false. For any other role a name is needed and the role must be readable:
// ("heading", false) and ("group", true) both give false.
bool role_gets_ref(std::string_view role, bool has_name) {
  for (const auto actable : kActable) {
    if (role == actable) {
      // A picture is acted on only when it says what it is.
      return role != "img" || has_name;
    }
  }
  if (!has_name) {
    return false;
  }
  for (const auto readable : kReadable) {
    if (role == readable) {
      return true;
    }
  }
  return false;
}

// "password" is left out here, though field_type_of gives it a type, so a password's text never
// becomes a reported value.
bool role_holds_typed_text(std::string_view role) {
  return role == "textbox" || role == "searchbox" || role == "combobox" || role == "spinbutton";
}

// "textbox" and "combobox" share the "text" type. Any role not named here, such as "button", gets
// an empty view.
std::string_view field_type_of(std::string_view role) {
  if (role == "textbox" || role == "combobox") {
    return "text";
  }
  if (role == "password") {
    return "password";
  }
  if (role == "searchbox") {
    return "search";
  }
  if (role == "spinbutton") {
    return "number";
  }
  return {};
}

}  // namespace nrv::desktop
