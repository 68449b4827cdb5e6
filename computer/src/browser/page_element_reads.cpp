// Reads of one element of a page (its attributes, whether it is enabled, what it holds) taken on
// the program's own DevTools connection, where the helper would take each in a command of its
// own: several DevTools messages apiece, beside one call here for all of them.

#include <array>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "browser/page_worlds.hpp"
#include "nrv/computer/browser_page.hpp"
#include "nrv/computer/browser_system.hpp"

namespace nrv {

namespace asio = boost::asio;

namespace {

// Released as soon as the reads are in: the page keeps nothing of them.
constexpr std::string_view kObjectGroup = "nrv-element-reads";

// Each read as the helper makes it on the element, all in one turn of the page's, in the
// program's own world (the page's getters see none of it); with the element's box, by which the
// element is known for the helper's.
constexpr std::string_view kReadsFunction = R"JS(function(reads) {
  const r = this.getBoundingClientRect();
  const answers = reads.map((read) => {
    if (read[0] === 'attr') return this.getAttribute(read[1]);
    if (read[0] === 'enabled') return !this.disabled && !(this.matches && this.matches(':disabled'));
    if (read[0] === 'value') return typeof this.value === 'string' ? this.value : '';
    return this.innerText || this.textContent || '';
  });
  return {box: {x: r.x, y: r.y, width: r.width, height: r.height}, answers};
})JS";

// The read of `command` as kReadsFunction takes it, and the key of the helper's answer; none when
// it is no read of the element's own.
std::optional<std::pair<Json, std::string>> read_of(const Json& command) {
  if (!command.is_array() || command.size() < 3 || !command[0].is_string() ||
      !command[1].is_string() || !command[2].is_string()) {
    return std::nullopt;
  }
  const std::string& verb = command[0].get_ref<const std::string&>();
  const std::string& what = command[1].get_ref<const std::string&>();
  if (verb == "get" && what == "attr" && command.size() == 4 && command[3].is_string()) {
    return std::pair{Json::array({"attr", command[3]}), std::string("value")};
  }
  if (command.size() != 3) {
    return std::nullopt;
  }
  if (verb == "is" && what == "enabled") {
    return std::pair{Json::array({"enabled"}), std::string("enabled")};
  }
  if (verb == "get" && what == "value") {
    return std::pair{Json::array({"value"}), std::string("value")};
  }
  if (verb == "get" && what == "text") {
    return std::pair{Json::array({"text"}), std::string("text")};
  }
  return std::nullopt;
}

// The one node of the tab's tree whose role and name are these; none when no node or several
// have them.
asio::awaitable<std::optional<std::int64_t>> only_node_named(
    BrowserSystem& system, std::uint16_t port, const std::string& target, const std::string& role,
    const std::optional<std::string>& name) {
  // Named before each wait: GCC 12 keeps no literal argument across it.
  std::string method = "DOM.getDocument";
  Json depth{{"depth", 0}};
  auto document = co_await system.page_command(port, target, std::move(method), std::move(depth));
  const Json* root = document ? json_map_get(*document, "root") : nullptr;
  const Json* root_node = root != nullptr ? json_map_get(*root, "backendNodeId") : nullptr;
  if (root_node == nullptr || !root_node->is_number_integer()) {
    co_return std::nullopt;
  }
  // Ignored nodes count too: a node the helper's read showed may have left the tree's view since.
  Json query{{"backendNodeId", *root_node}, {"role", role}};
  if (name) {
    query["accessibleName"] = *name;
  }
  method = "Accessibility.queryAXTree";
  auto found = co_await system.page_command(port, target, std::move(method), std::move(query));
  const Json* nodes = found ? json_map_get(*found, "nodes") : nullptr;
  if (nodes == nullptr || !nodes->is_array() || nodes->size() != 1 || !(*nodes)[0].is_object()) {
    co_return std::nullopt;
  }
  const Json* node = json_map_get((*nodes)[0], "backendDOMNodeId");
  if (node == nullptr || !node->is_number_integer()) {
    co_return std::nullopt;
  }
  co_return node->get<std::int64_t>();
}

bool same_box(const Json& given, const Json& seen) {
  if (!given.is_object() || !seen.is_object()) {
    return false;
  }
  for (const std::string_view key : std::array<std::string_view, 4>{"x", "y", "width", "height"}) {
    const Json* a = json_map_get(given, key);
    const Json* b = json_map_get(seen, key);
    if (a == nullptr || b == nullptr || !a->is_number() || !b->is_number() ||
        a->get<double>() != b->get<double>()) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool own_element_read(const Json& command) { return read_of(command).has_value(); }

asio::awaitable<std::optional<OwnElementReads>> own_element_reads(
    BrowserSystem& system, std::uint16_t port, std::string target, std::string role,
    std::optional<std::string> name, Json box, Json commands, std::string then) {
  Json reads = Json::array();
  std::vector<std::string> keys;
  for (const Json& command : commands) {
    std::optional<std::pair<Json, std::string>> read = read_of(command);
    if (!read) {
      co_return std::nullopt;
    }
    reads.push_back(std::move(read->first));
    keys.push_back(std::move(read->second));
  }
  if (target.empty() || role.empty() || !box.is_object()) {
    co_return std::nullopt;
  }
  // The search for the node and the program's worlds ask nothing of each other (neither follows
  // the page's tree, nor lets anything go), so their rounds go together.
  using namespace asio::experimental::awaitable_operators;
  auto both = co_await (only_node_named(system, port, target, role, name) &&
                        own_worlds(system, port, target));
  const std::optional<std::int64_t>& node = std::get<0>(both);
  const std::optional<std::vector<FrameWorld>>& worlds = std::get<1>(both);
  if (!node || !worlds) {
    co_return std::nullopt;
  }
  // Filled one by one: GCC 12 miscompiles a one-element braced vector in a coroutine.
  std::vector<Json> resolves;
  resolves.push_back(Json{{"backendNodeId", *node}});
  // The node lies in the tab's own document: its own frame's world holds it.
  std::vector<FrameWorld> own_frame;
  own_frame.push_back(worlds->front());
  const std::vector<std::optional<std::string>> objects = co_await resolve_in_worlds(
      system, port, target, std::move(resolves), own_frame, kObjectGroup);
  // The reads, the release of what they held, and then the script: sent together, taken by the
  // page in their order.
  std::vector<DevtoolsCall> calls;
  if (objects.size() == 1 && objects[0]) {
    calls.push_back(
        {"Runtime.callFunctionOn", Json{{"functionDeclaration", std::string(kReadsFunction)},
                                        {"objectId", *objects[0]},
                                        {"arguments", Json::array({Json{{"value", reads}}})},
                                        {"returnByValue", true}}});
  }
  calls.push_back({"Runtime.releaseObjectGroup", Json{{"objectGroup", std::string(kObjectGroup)}}});
  const bool read_now = calls.size() == 2;  // the reads were asked, and their release
  if (read_now) {
    calls.push_back(
        {"Runtime.evaluate", Json{{"expression", std::move(then)}, {"returnByValue", true}}});
  }
  const std::vector<std::expected<Json, std::string>> answers =
      co_await system.page_commands(port, target, std::move(calls));
  if (!read_now || answers.size() != 3) {
    co_return std::nullopt;
  }
  const std::optional<Json> value = evaluated_value(answers[0]);
  const Json* seen_box = value && value->is_object() ? json_map_get(*value, "box") : nullptr;
  const Json* answered = value && value->is_object() ? json_map_get(*value, "answers") : nullptr;
  // Known by its role and name alone, the element is the helper's only where it lies where the
  // helper found its ref.
  if (seen_box == nullptr || !same_box(box, *seen_box) || answered == nullptr ||
      !answered->is_array() || answered->size() != keys.size()) {
    co_return std::nullopt;
  }
  OwnElementReads got;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    got.entries.push_back(Json{{"success", true}, {"result", Json{{keys[i], (*answered)[i]}}}});
  }
  got.then = evaluated_value(answers[2]);
  co_return got;
}

}  // namespace nrv
