#include "nrv/computer/dialog_question.hpp"

#include <array>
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

std::optional<std::int64_t> integer_of(const Json& object, std::string_view key) {
  const Json* value = json_map_get(object, key);
  return value != nullptr && value->is_number_integer() ? std::optional(value->get<std::int64_t>())
                                                        : std::nullopt;
}

// The text of an accessibility node's computed value ("name", "description").
std::string computed_text(const Json& node, std::string_view key) {
  const Json* value = json_map_get(node, key);
  const Json* text = value != nullptr ? json_map_get(*value, "value") : nullptr;
  return text != nullptr && text->is_string() ? text->get<std::string>() : std::string();
}

bool is_modal(const Json& node) {
  const Json* ignored = json_map_get(node, "ignored");
  if (ignored != nullptr && ignored->is_boolean() && ignored->get<bool>()) {
    return false;
  }
  const Json* properties = json_map_get(node, "properties");
  if (properties == nullptr || !properties->is_array()) {
    return false;
  }
  for (const Json& property : *properties) {
    const Json* value = json_map_get(property, "value");
    const Json* flag = value != nullptr ? json_map_get(*value, "value") : nullptr;
    if (json_map_get_str(property, "name") == std::optional<std::string>("modal") &&
        flag != nullptr && flag->is_boolean() && flag->get<bool>()) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string dialog_question_text(std::string_view name, std::string_view description) {
  std::string question = collapse_white_space(name);
  const std::string described = collapse_white_space(description);
  if (!described.empty()) {
    question += question.empty() ? "" : " ";
    question += described;
  }
  return truncate_chars(question, kDialogQuestionChars);
}

asio::awaitable<std::optional<std::string>> modal_dialog_question(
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
  std::vector<DevtoolsCall> dialogs;
  for (const std::string_view dialog_role : kDialogRoles) {
    dialogs.push_back(
        {"Accessibility.queryAXTree", Json{{"backendNodeId", *root_node}, {"role", dialog_role}}});
  }
  const auto found = co_await system.page_commands(port, target, std::move(dialogs));
  std::vector<const Json*> modal;
  for (const auto& answer : found) {
    const Json* nodes = answer ? json_map_get(*answer, "nodes") : nullptr;
    if (nodes == nullptr || !nodes->is_array()) {
      continue;
    }
    for (const Json& node : *nodes) {
      if (is_modal(node) && integer_of(node, "backendDOMNodeId")) {
        modal.push_back(&node);
      }
    }
  }
  if (modal.empty()) {
    co_return std::nullopt;
  }
  // Which of them holds the control: one with its role and name below it.
  std::vector<DevtoolsCall> holds;
  for (const Json* dialog : modal) {
    Json params{{"backendNodeId", *integer_of(*dialog, "backendDOMNodeId")}};
    if (role) {
      params["role"] = *role;
    }
    if (name) {
      params["accessibleName"] = *name;
    }
    holds.push_back({"Accessibility.queryAXTree", std::move(params)});
  }
  const auto held = co_await system.page_commands(port, target, std::move(holds));
  for (std::size_t i = 0; i < held.size() && i < modal.size(); ++i) {
    const Json* nodes = held[i] ? json_map_get(*held[i], "nodes") : nullptr;
    if (nodes != nullptr && nodes->is_array() && !nodes->empty()) {
      co_return dialog_question_text(computed_text(*modal[i], "name"),
                                     computed_text(*modal[i], "description"));
    }
  }
  co_return std::nullopt;
}

}  // namespace nrv
