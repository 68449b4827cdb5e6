// The controls of a tab that a person cannot see, found by one evaluation in the page and a look
// at each such control's place in the accessibility tree.

#include "browser/page_hidden.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <utility>

#include "browser/page_read.hpp"
#include "nrv/computer/browser_page.hpp"

namespace nrv {

namespace asio = boost::asio;

namespace {

// Released together when the lookup is over: the page keeps nothing of it.
constexpr std::string_view kObjectGroup = "nrv-hidden-controls";

// Roles the helper always gives refs to: a hidden control of one of these that matches no ref
// means the names were not taken alike.
constexpr std::array<std::string_view, 19> kRefRoles{
    "button",     "link",     "textbox",          "searchbox",     "checkbox",
    "radio",      "combobox", "listbox",          "option",        "menuitem",
    "tab",        "switch",   "menuitemcheckbox", "menuitemradio", "slider",
    "spinbutton", "treeitem", "heading",          "Iframe"};

std::optional<std::string> ax_text(const Json& node, std::string_view key) {
  const Json* value = json_map_get(node, key);
  const Json* text = value != nullptr ? json_map_get(*value, "value") : nullptr;
  if (text == nullptr || !text->is_string()) {
    return std::nullopt;
  }
  return text->get<std::string>();
}

// The lookup's objects are let go and the page's trees no longer followed: a page that changes
// all the time would otherwise send every change to the program.
std::vector<DevtoolsCall> lookup_ends() {
  return {{"Runtime.releaseObjectGroup", Json{{"objectGroup", std::string(kObjectGroup)}}},
          {"Accessibility.disable", Json::object()},
          {"DOM.disable", Json::object()}};
}

// `let_go`: the lookup's ends were sent with its last round.
asio::awaitable<std::optional<std::vector<ControlKey>>> look_up(BrowserSystem& system,
                                                                std::uint16_t port,
                                                                const std::string& target,
                                                                bool& let_go) {
  Json evaluate{{"expression", hidden_elements_script()},
                {"objectGroup", kObjectGroup},
                {"returnByValue", false}};
  auto evaluated =
      co_await system.page_command(port, target, "Runtime.evaluate", std::move(evaluate));
  const Json* list = evaluated ? json_map_get(*evaluated, "result") : nullptr;
  const std::optional<std::string> list_id =
      list != nullptr ? json_map_get_str(*list, "objectId") : std::nullopt;
  if (!list_id || json_map_get(*evaluated, "exceptionDetails") != nullptr) {
    co_return std::nullopt;
  }
  Json properties_params{{"objectId", *list_id}, {"ownProperties", true}};
  auto properties = co_await system.page_command(port, target, "Runtime.getProperties",
                                                 std::move(properties_params));
  const Json* items = properties ? json_map_get(*properties, "result") : nullptr;
  if (items == nullptr || !items->is_array()) {
    co_return std::nullopt;
  }
  std::vector<std::string> elements;
  for (const Json& item : *items) {
    const std::optional<std::string> name = json_map_get_str(item, "name");
    const Json* value = json_map_get(item, "value");
    if (!name || name->empty() ||
        !std::all_of(name->begin(), name->end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;  // the array's length and the like
    }
    const std::optional<std::string> id =
        value != nullptr ? json_map_get_str(*value, "objectId") : std::nullopt;
    if (!id) {
      co_return std::nullopt;
    }
    elements.push_back(*id);
  }
  if (elements.size() > kHiddenElementsLimit) {
    co_return std::nullopt;
  }
  // Asked all together, the lookup's ends after them: each element's own place in the tree, its
  // relatives left out.
  std::vector<DevtoolsCall> asked;
  for (const std::string& element : elements) {
    asked.push_back(
        {"Accessibility.getPartialAXTree", Json{{"objectId", element}, {"fetchRelatives", false}}});
  }
  for (DevtoolsCall& end : lookup_ends()) {
    asked.push_back(std::move(end));
  }
  std::vector<std::expected<Json, std::string>> trees =
      co_await system.page_commands(port, target, std::move(asked));
  let_go = true;
  if (trees.size() != elements.size() + lookup_ends().size()) {
    co_return std::nullopt;
  }
  trees.resize(elements.size());
  std::vector<ControlKey> keys;
  for (const std::expected<Json, std::string>& tree : trees) {
    const Json* nodes = tree ? json_map_get(*tree, "nodes") : nullptr;
    if (nodes == nullptr || !nodes->is_array() || nodes->empty()) {
      co_return std::nullopt;
    }
    const Json& node = nodes->front();
    const Json* ignored = json_map_get(node, "ignored");
    if (ignored != nullptr && ignored->is_boolean() && ignored->get<bool>()) {
      continue;  // left out of the tree, so of every read
    }
    const std::optional<std::string> role = ax_text(node, "role");
    if (!role) {
      co_return std::nullopt;
    }
    keys.push_back({*role, ax_text(node, "name").value_or("")});
  }
  co_return keys;
}

}  // namespace

asio::awaitable<std::optional<std::vector<ControlKey>>> hidden_control_keys(BrowserSystem& system,
                                                                            std::uint16_t port,
                                                                            std::string target_id) {
  bool let_go = false;
  std::optional<std::vector<ControlKey>> keys = co_await look_up(system, port, target_id, let_go);
  if (!let_go) {
    (void)co_await system.page_commands(port, target_id, lookup_ends());
  }
  co_return keys;
}

std::optional<HiddenMatch> match_hidden_refs(const Json& refs,
                                             const std::vector<ControlKey>& hidden) {
  if (!refs.is_object()) {
    return std::nullopt;
  }
  std::map<ControlKey, std::vector<std::string>> by_key;
  std::set<std::string> roles;
  for (const auto& [ref, entry] : refs.items()) {
    const std::optional<std::string> role = json_map_get_str(entry, "role");
    if (!role) {
      return std::nullopt;
    }
    by_key[ControlKey{*role, json_map_get_str(entry, "name").value_or("")}].push_back(ref);
    roles.insert(*role);
  }
  std::map<ControlKey, std::size_t> counts;
  for (const ControlKey& key : hidden) {
    ++counts[key];
  }
  HiddenMatch match;
  for (const auto& [key, count] : counts) {
    const auto found = by_key.find(key);
    if (found == by_key.end()) {
      if (roles.contains(key.role) ||
          std::find(kRefRoles.begin(), kRefRoles.end(), key.role) != kRefRoles.end()) {
        return std::nullopt;
      }
      continue;  // a role the read gives no refs to
    }
    std::vector<std::string>& into = found->second.size() == count ? match.hidden : match.unsure;
    into.insert(into.end(), found->second.begin(), found->second.end());
  }
  return match;
}

}  // namespace nrv
