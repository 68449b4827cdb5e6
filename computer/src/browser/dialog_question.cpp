#include "nrv/computer/dialog_question.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nrv/base/text.hpp"
#include "nrv/computer/browser_page.hpp"
#include "nrv/computer/browser_system.hpp"
#include "nrv/computer/unicode_text.hpp"

namespace nrv {

namespace asio = boost::asio;

namespace {

constexpr std::array<std::string_view, 2> kDialogRoles{"dialog", "alertdialog"};

// The roles under which a dialog's text is not its question: its controls and the labels of its
// fields, lists, tables, menus, logs, feeds and live regions (which show what goes on, not what
// is asked), as the browser's accessibility tree names them.
constexpr std::array<std::string_view, 70> kNotQuestionRoles{
    // controls
    "button", "link", "textbox", "searchbox", "checkbox", "radio", "switch", "combobox",
    "ComboBoxGrouping", "ComboBoxMenuButton", "ComboBoxSelect", "listbox", "option",
    "MenuListOption", "MenuListPopup", "slider", "spinbutton", "menuitem", "menuitemcheckbox",
    "menuitemradio", "tab", "tablist", "PopUpButton", "ToggleButton", "scrollbar", "tree",
    "treeitem", "treegrid", "DisclosureTriangle", "ColorWell", "Date", "DateTime", "InputTime",
    "progressbar", "meter", "radiogroup",
    // labels of fields
    "LabelText", "Legend", "LegendText",
    // lists
    "list", "listitem", "ListMarker", "DescriptionList", "DescriptionListTerm",
    "DescriptionListDetail", "term", "definition", "directory",
    // tables
    "table", "grid", "row", "rowgroup", "cell", "gridcell", "columnheader", "rowheader",
    "LayoutTable", "LayoutTableRow", "LayoutTableCell", "caption",
    // menus
    "menu", "menubar", "MenuBar",
    // logs, feeds and live regions
    "log", "feed", "status", "alert", "marquee", "timer"};

template <std::size_t N>
bool one_of(std::string_view text, const std::array<std::string_view, N>& table) {
  return std::find(table.begin(), table.end(), text) != table.end();
}

std::optional<std::int64_t> integer_of(const Json& object, std::string_view key) {
  const Json* value = json_map_get(object, key);
  return value != nullptr && value->is_number_integer() ? std::optional(value->get<std::int64_t>())
                                                        : std::nullopt;
}

// The text of an accessibility node's computed value ("role", "name", "description"); none when
// the node has none.
std::optional<std::string> computed_value(const Json& node, std::string_view key) {
  const Json* value = json_map_get(node, key);
  const Json* text = value != nullptr ? json_map_get(*value, "value") : nullptr;
  return text != nullptr && text->is_string() ? std::optional(text->get<std::string>())
                                              : std::nullopt;
}

std::string computed_text(const Json& node, std::string_view key) {
  return computed_value(node, key).value_or(std::string());
}

bool is_ignored(const Json& node) {
  const Json* ignored = json_map_get(node, "ignored");
  return ignored != nullptr && ignored->is_boolean() && ignored->get<bool>();
}

// A live region of any role: what it says changes on its own, and asks nothing.
bool is_live(const Json& node) {
  const Json* properties = json_map_get(node, "properties");
  if (properties == nullptr || !properties->is_array()) {
    return false;
  }
  for (const Json& property : *properties) {
    if (json_map_get_str(property, "name") != std::optional<std::string>("live")) {
      continue;
    }
    const Json* value = json_map_get(property, "value");
    const Json* token = value != nullptr ? json_map_get(*value, "value") : nullptr;
    return token != nullptr && token->is_string() && token->get<std::string>() != "off";
  }
  return false;
}

bool is_dialog(const Json& node) {
  return !is_ignored(node) && one_of(computed_text(node, "role"), kDialogRoles);
}

// A frame's accessibility tree, its nodes found by their ids.
class AxTree {
 public:
  explicit AxTree(const Json& nodes) {
    if (!nodes.is_array()) {
      return;
    }
    for (const Json& node : nodes) {
      if (const std::optional<std::string> id = json_map_get_str(node, "nodeId")) {
        by_id_.emplace(*id, &node);
      }
    }
  }

  const Json* node(const std::string& id) const {
    const auto found = by_id_.find(id);
    return found != by_id_.end() ? found->second : nullptr;
  }

  std::vector<const Json*> children(const Json& node) const {
    std::vector<const Json*> out;
    const Json* ids = json_map_get(node, "childIds");
    if (ids == nullptr || !ids->is_array()) {
      return out;
    }
    for (const Json& id : *ids) {
      if (const Json* child = id.is_string() ? this->node(id.get<std::string>()) : nullptr) {
        out.push_back(child);
      }
    }
    return out;
  }

 private:
  std::unordered_map<std::string, const Json*> by_id_;
};

// One walk of a dialog's own part (the dialogs inside it left out): whether it holds the
// control, its buttons, and its own text in tree order.
struct DialogWalk {
  bool holds = false;
  std::size_t buttons = 0;
  std::vector<std::string> texts;
};

// Deep enough for any page's dialog; a deeper tree is cut rather than followed without end.
constexpr int kMostDepth = 256;

void walk_dialog_part(const AxTree& tree, const Json& node, bool in_question, int depth,
                      const std::optional<std::string>& role,
                      const std::optional<std::string>& name, DialogWalk& walk) {
  if (depth > kMostDepth) {
    return;
  }
  for (const Json* child : tree.children(node)) {
    if (is_dialog(*child)) {
      continue;  // a dialog of its own, with its own question
    }
    const bool ignored = is_ignored(*child);
    const std::string child_role = computed_text(*child, "role");
    if (!ignored) {
      if ((!role || child_role == *role) && (!name || computed_text(*child, "name") == *name)) {
        walk.holds = true;
      }
      if (child_role == "button") {
        ++walk.buttons;
      }
    }
    if (child_role == "StaticText") {
      if (in_question && !ignored) {
        std::string text = collapse_white_space(computed_text(*child, "name"));
        if (!text.empty()) {
          walk.texts.push_back(std::move(text));
        }
      }
      continue;
    }
    const bool question = in_question && !one_of(child_role, kNotQuestionRoles) && !is_live(*child);
    walk_dialog_part(tree, *child, question, depth + 1, role, name, walk);
  }
}

}  // namespace

std::string dialog_question_text(std::string_view name, std::string_view description,
                                 const std::vector<std::string>& texts) {
  std::vector<std::string> said;
  for (const std::string_view part : {name, description}) {
    std::string text = collapse_white_space(part);
    if (!text.empty() && std::find(said.begin(), said.end(), text) == said.end()) {
      said.push_back(std::move(text));
    }
  }
  const std::size_t named = said.size();
  for (const std::string& part : texts) {
    std::string text = collapse_white_space(part);
    // A heading that names the dialog, or a paragraph that describes it, is said once.
    if (!text.empty() && std::find(said.begin(), said.begin() + static_cast<std::ptrdiff_t>(named),
                                   text) == said.begin() + static_cast<std::ptrdiff_t>(named)) {
      said.push_back(std::move(text));
    }
  }
  std::string question;
  for (const std::string& part : said) {
    question += question.empty() ? "" : " ";
    question += part;
    if (count_chars(question) > kDialogQuestionChars) {
      break;
    }
  }
  return truncate_chars(question, kDialogQuestionChars);
}

bool is_dialog_notice(std::string_view question, std::size_t buttons) {
  return buttons == 1 && question.find('?') == std::string_view::npos &&
         question.find("\uFF1F") == std::string_view::npos;
}

std::optional<DialogAsked> dialog_asked_in_tree(const Json& nodes,
                                                const std::optional<std::string>& role,
                                                const std::optional<std::string>& name) {
  if (!nodes.is_array()) {
    return std::nullopt;
  }
  const AxTree tree(nodes);
  for (const Json& node : nodes) {
    if (!is_dialog(node)) {
      continue;
    }
    DialogWalk walk;
    walk_dialog_part(tree, node, /*in_question=*/true, 0, role, name, walk);
    if (!walk.holds) {
      continue;
    }
    DialogAsked asked;
    asked.question = dialog_question_text(computed_text(node, "name"),
                                          computed_text(node, "description"), walk.texts);
    asked.notice = is_dialog_notice(asked.question, walk.buttons);
    return asked;
  }
  return std::nullopt;
}

asio::awaitable<std::optional<DialogAsked>> dialog_question_of_control(
    BrowserSystem& system, std::uint16_t port, const std::string& target,
    const std::optional<std::string>& role, const std::optional<std::string>& name) {
  if (!role && !name) {
    co_return std::nullopt;
  }
  Json document_params{{"depth", 0}};
  auto document =
      co_await system.page_command(port, target, "DOM.getDocument", std::move(document_params));
  const Json* root = document ? json_map_get(*document, "root") : nullptr;
  const std::optional<std::int64_t> root_node =
      root != nullptr ? integer_of(*root, "backendNodeId") : std::nullopt;
  if (!root_node) {
    co_return std::nullopt;
  }
  // A cheap look first: most pages show no dialog, and their whole tree is not asked for.
  std::vector<DevtoolsCall> dialogs;
  for (const std::string_view dialog_role : kDialogRoles) {
    dialogs.push_back(
        {"Accessibility.queryAXTree", Json{{"backendNodeId", *root_node}, {"role", dialog_role}}});
  }
  const auto found = co_await system.page_commands(port, target, std::move(dialogs));
  const bool showing = std::any_of(found.begin(), found.end(), [](const auto& answer) {
    const Json* nodes = answer ? json_map_get(*answer, "nodes") : nullptr;
    return nodes != nullptr && nodes->is_array() &&
           std::any_of(nodes->begin(), nodes->end(), [](const Json& node) {
             return !is_ignored(node) && integer_of(node, "backendDOMNodeId");
           });
  });
  if (!showing) {
    co_return std::nullopt;
  }
  // Named before the wait: GCC 12 keeps no temporary argument across it.
  std::string method = "Accessibility.getFullAXTree";
  Json whole = Json::object();
  auto tree = co_await system.page_command(port, target, std::move(method), std::move(whole));
  const Json* nodes = tree ? json_map_get(*tree, "nodes") : nullptr;
  if (nodes == nullptr) {
    co_return std::nullopt;
  }
  co_return dialog_asked_in_tree(*nodes, role, name);
}

}  // namespace nrv
