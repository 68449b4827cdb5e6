// A tab's secret fields, found over the program's own DevTools sessions: the page's and one for
// each frame that runs apart from it.

#include "browser/page_secrets.hpp"

#include <algorithm>
#include <array>
#include <expected>
#include <map>
#include <utility>

#include "browser/page_read.hpp"
#include "nrv/base/json.hpp"
#include "nrv/computer/browser_page.hpp"

namespace nrv {

namespace asio = boost::asio;

namespace {

// Released together when a read is over: the page keeps nothing of it.
constexpr std::string_view kObjectGroup = "nrv-secret-fields";

// The browser's own searches for the nodes that can be fields: their tags, the attribute that makes
// an editable region, and a document's root, which a document in design mode makes one. The
// browser's search goes into every frame of the target's process and every shadow root, closed
// ones too, and costs little beside reading the whole tree, which on a page of tens of thousands
// of elements took seconds. What else matches (a text that names a tag) is no field and is
// passed by.
constexpr std::array<std::string_view, 5> kFieldSearches{"<input>", "<textarea>", "<select>",
                                                         "contenteditable", "<html>"};

// Past this many nodes found, asking each costs more than reading the whole tree once (2,000
// fields: 7 s against 0.6-2.4 s), so the tree is read whole.
constexpr std::size_t kFieldsAskedOneByOne = 200;

// DOM node types that hold a tree of their own.
constexpr int kDocumentNode = 9;
constexpr int kFragmentNode = 11;  // a shadow root, open or closed

struct Point {
  double x = 0;
  double y = 0;
};

std::optional<std::int64_t> integer_member(const Json& object, std::string_view key) {
  const Json* value = json_map_get(object, key);
  return value != nullptr && value->is_number_integer() ? std::optional(value->get<std::int64_t>())
                                                        : std::nullopt;
}

// A document or a shadow root, and the frame element whose view it lies in (none: the
// target's own view).
struct Root {
  std::int64_t node = 0;
  std::optional<std::int64_t> frame_element;
};

// The documents and shadow roots of a DOM tree read with its shadow roots pierced, and the frame
// elements of its documents; walked without recursion, for trees of any depth.
std::vector<Root> roots_of(const Json& document) {
  std::vector<Root> roots;
  std::vector<std::pair<const Json*, std::optional<std::int64_t>>> pending{{&document, {}}};
  while (!pending.empty()) {
    auto [node, frame] = pending.back();
    pending.pop_back();
    if (!node->is_object()) {
      continue;
    }
    const std::optional<std::int64_t> id = integer_member(*node, "backendNodeId");
    const std::optional<std::int64_t> type = integer_member(*node, "nodeType");
    // The browser's own shadow roots inside its controls hold no fields of the page.
    const bool browsers_own =
        json_map_get_str(*node, "shadowRootType") == std::optional<std::string>("user-agent");
    if (id && (type == kDocumentNode || type == kFragmentNode) && !browsers_own) {
      roots.push_back({*id, frame});
    }
    if (browsers_own) {
      continue;
    }
    for (const std::string_view key : {"children", "shadowRoots"}) {
      if (const Json* list = json_map_get(*node, key); list != nullptr && list->is_array()) {
        for (const Json& child : *list) {
          pending.emplace_back(&child, frame);
        }
      }
    }
    if (const Json* inner = json_map_get(*node, "contentDocument"); inner != nullptr && id) {
      pending.emplace_back(inner, id);
    }
  }
  return roots;
}

// The top left corner of an element's content box in its target's view.
asio::awaitable<std::optional<Point>> content_corner(BrowserSystem& system, std::uint16_t port,
                                                     const std::string& target, std::int64_t node) {
  Json params{{"backendNodeId", node}};
  auto box = co_await system.page_command(port, target, "DOM.getBoxModel", std::move(params));
  const Json* model = box ? json_map_get(*box, "model") : nullptr;
  const Json* content = model != nullptr ? json_map_get(*model, "content") : nullptr;
  if (content == nullptr || !content->is_array() || content->size() < 2 ||
      !(*content)[0].is_number() || !(*content)[1].is_number()) {
    co_return std::nullopt;
  }
  co_return Point{(*content)[0].get<double>(), (*content)[1].get<double>()};
}

// What `function` gives, called on the node that `resolve` names (DOM.resolveNode's
// parameters); nothing when the node could not be asked or the function threw.
asio::awaitable<std::optional<Json>> call_on_node(BrowserSystem& system, std::uint16_t port,
                                                  const std::string& target, Json resolve,
                                                  std::string function) {
  resolve["objectGroup"] = std::string(kObjectGroup);
  auto resolved = co_await system.page_command(port, target, "DOM.resolveNode", std::move(resolve));
  const Json* object = resolved ? json_map_get(*resolved, "object") : nullptr;
  const std::optional<std::string> object_id =
      object != nullptr ? json_map_get_str(*object, "objectId") : std::nullopt;
  if (!object_id) {
    co_return std::nullopt;
  }
  Json call{{"functionDeclaration", std::move(function)},
            {"objectId", *object_id},
            {"returnByValue", true}};
  auto called =
      co_await system.page_command(port, target, "Runtime.callFunctionOn", std::move(call));
  const Json* result = called ? json_map_get(*called, "result") : nullptr;
  const Json* value = result != nullptr ? json_map_get(*result, "value") : nullptr;
  if (!called || json_map_get(*called, "exceptionDetails") != nullptr || value == nullptr) {
    co_return std::nullopt;
  }
  co_return *value;
}

// The fields of one document or shadow root, as root_fields_function gives them.
asio::awaitable<std::optional<Json>> fields_of_root(BrowserSystem& system, std::uint16_t port,
                                                    const std::string& target, std::int64_t node) {
  Json resolve{{"backendNodeId", node}};
  std::optional<Json> value =
      co_await call_on_node(system, port, target, std::move(resolve), root_fields_function());
  if (!value || !value->is_array()) {
    co_return std::nullopt;
  }
  co_return value;
}

// The nodes of a target that the searches find, each once; nothing when a search fails. The
// searches go together, then their results and their ends together.
asio::awaitable<std::optional<std::vector<std::int64_t>>> field_candidates(
    BrowserSystem& system, std::uint16_t port, const std::string& target) {
  // The searches give nodes only once the document has been asked for, which the page does
  // first, as it takes the commands in their order.
  std::vector<DevtoolsCall> asked{{"DOM.getDocument", Json{{"depth", 0}}}};
  for (const std::string_view query : kFieldSearches) {
    asked.push_back(
        {"DOM.performSearch", Json{{"query", query}, {"includeUserAgentShadowDOM", false}}});
  }
  const std::vector<std::expected<Json, std::string>> searched =
      co_await system.page_commands(port, target, std::move(asked));
  bool found_all = searched.size() == kFieldSearches.size() + 1 && searched.front().has_value();
  std::vector<DevtoolsCall> results;
  std::vector<DevtoolsCall> discards;
  for (std::size_t i = 1; i < searched.size(); ++i) {
    const std::expected<Json, std::string>& search = searched[i];
    const std::optional<std::string> search_id =
        search ? json_map_get_str(*search, "searchId") : std::nullopt;
    const std::optional<std::int64_t> count =
        search ? integer_member(*search, "resultCount") : std::nullopt;
    if (search_id) {
      discards.push_back({"DOM.discardSearchResults", Json{{"searchId", *search_id}}});
    }
    if (!search_id || !count) {
      found_all = false;
      continue;
    }
    // The browser gives no empty range.
    if (*count > 0) {
      results.push_back({"DOM.getSearchResults",
                         Json{{"searchId", *search_id}, {"fromIndex", 0}, {"toIndex", *count}}});
    }
  }
  const std::size_t asked_results = results.size();
  if (!found_all) {
    results.clear();
  }
  // Each search's end follows its results, as the page takes them in order.
  results.insert(results.end(), std::make_move_iterator(discards.begin()),
                 std::make_move_iterator(discards.end()));
  const std::vector<std::expected<Json, std::string>> answered =
      co_await system.page_commands(port, target, std::move(results));
  if (!found_all || answered.size() < asked_results) {
    co_return std::nullopt;
  }
  std::vector<std::int64_t> nodes;
  for (std::size_t i = 0; i < asked_results; ++i) {
    const Json* ids = answered[i] ? json_map_get(*answered[i], "nodeIds") : nullptr;
    if (ids == nullptr || !ids->is_array()) {
      co_return std::nullopt;
    }
    for (const Json& id : *ids) {
      if (id.is_number_integer()) {
        nodes.push_back(id.get<std::int64_t>());
      }
    }
  }
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  co_return nodes;
}

// Where a node shows in its target's view, frames of the target's own process included, from
// the browser's answer to DOM.getBoxModel: the bounds of its border box; nothing when it shows
// nowhere.
std::optional<PictureBox> border_bounds(const std::expected<Json, std::string>& box) {
  const Json* model = box ? json_map_get(*box, "model") : nullptr;
  const Json* border = model != nullptr ? json_map_get(*model, "border") : nullptr;
  if (border == nullptr || !border->is_array() || border->size() != 8 ||
      !std::all_of(border->begin(), border->end(), [](const Json& n) { return n.is_number(); })) {
    return std::nullopt;
  }
  double left = (*border)[0].get<double>();
  double top = (*border)[1].get<double>();
  double right = left;
  double bottom = top;
  for (std::size_t at = 2; at < 8; at += 2) {
    left = std::min(left, (*border)[at].get<double>());
    right = std::max(right, (*border)[at].get<double>());
    top = std::min(top, (*border)[at + 1].get<double>());
    bottom = std::max(bottom, (*border)[at + 1].get<double>());
  }
  if (right <= left || bottom <= top) {
    return std::nullopt;
  }
  return PictureBox{left, top, right - left, bottom - top};
}

// Keeps a secret field's value, if it holds one, and its box, if it shows, in `found`.
void keep_secret(const Json& entry, std::optional<PictureBox> box, PageSecrets& found) {
  if (const Json* value = json_map_get(entry, "value");
      value != nullptr && value->is_string() && !value->get_ref<const std::string&>().empty()) {
    found.values.push_back(value->get<std::string>());
  }
  if (box && box->width > 0 && box->height > 0) {
    found.boxes.push_back(*box);
  }
}

// The secret fields among the nodes found, each asked on its own, all of them together; `origin`
// is where the target's view lies in the tab's. Their boxes are asked only for a picture. False
// when a node could not be asked (it went away while the page was read).
asio::awaitable<bool> read_found_fields(BrowserSystem& system, std::uint16_t port,
                                        const std::string& target, const Point& origin,
                                        const std::vector<std::int64_t>& nodes, SecretsFor use,
                                        PageSecrets& found) {
  std::vector<DevtoolsCall> resolves;
  for (const std::int64_t node : nodes) {
    resolves.push_back(
        {"DOM.resolveNode", Json{{"nodeId", node}, {"objectGroup", std::string(kObjectGroup)}}});
  }
  const std::vector<std::expected<Json, std::string>> resolved =
      co_await system.page_commands(port, target, std::move(resolves));
  std::vector<DevtoolsCall> calls;
  for (const std::expected<Json, std::string>& answer : resolved) {
    const Json* object = answer ? json_map_get(*answer, "object") : nullptr;
    const std::optional<std::string> object_id =
        object != nullptr ? json_map_get_str(*object, "objectId") : std::nullopt;
    if (!object_id) {
      co_return false;
    }
    calls.push_back({"Runtime.callFunctionOn", Json{{"functionDeclaration", node_field_function()},
                                                    {"objectId", *object_id},
                                                    {"returnByValue", true}}});
  }
  if (resolved.size() != nodes.size()) {
    co_return false;
  }
  const std::vector<std::expected<Json, std::string>> called =
      co_await system.page_commands(port, target, std::move(calls));
  if (called.size() != nodes.size()) {
    co_return false;
  }
  // A node's entry as node_field_function gives it: a field's, or null for any other node.
  std::vector<std::pair<std::int64_t, const Json*>> secret;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const Json* result = called[i] ? json_map_get(*called[i], "result") : nullptr;
    const Json* value = result != nullptr ? json_map_get(*result, "value") : nullptr;
    if (!called[i] || json_map_get(*called[i], "exceptionDetails") != nullptr || value == nullptr ||
        !(value->is_object() || value->is_null())) {
      co_return false;
    }
    if (secret_entry(*value)) {
      secret.emplace_back(nodes[i], value);
    }
  }
  std::vector<std::expected<Json, std::string>> boxes;
  if (use == SecretsFor::picture) {
    std::vector<DevtoolsCall> asked;
    for (const auto& [node, entry] : secret) {
      asked.push_back({"DOM.getBoxModel", Json{{"nodeId", node}}});
    }
    boxes = co_await system.page_commands(port, target, std::move(asked));
  }
  for (std::size_t i = 0; i < secret.size(); ++i) {
    std::optional<PictureBox> box;
    if (i < boxes.size()) {
      box = border_bounds(boxes[i]);
    }
    if (box) {
      box->left += origin.x;
      box->top += origin.y;
    }
    keep_secret(*secret[i].second, box, found);
  }
  co_return true;
}

// The secret fields of a target from its whole tree: every document and shadow root asked for
// its fields at once.
asio::awaitable<bool> read_whole_tree(BrowserSystem& system, std::uint16_t port,
                                      const std::string& target, const Point& origin,
                                      PageSecrets& found) {
  Json document_params{{"depth", -1}, {"pierce", true}};
  auto document =
      co_await system.page_command(port, target, "DOM.getDocument", std::move(document_params));
  const Json* root = document ? json_map_get(*document, "root") : nullptr;
  if (root == nullptr) {
    co_return false;
  }
  std::map<std::int64_t, Point> frame_corners;
  for (const Root& tree : roots_of(*root)) {
    Point at = origin;
    if (tree.frame_element) {
      auto known = frame_corners.find(*tree.frame_element);
      if (known == frame_corners.end()) {
        const std::optional<Point> corner =
            co_await content_corner(system, port, target, *tree.frame_element);
        if (!corner) {
          co_return false;
        }
        known = frame_corners.emplace(*tree.frame_element, *corner).first;
      }
      // A frame of the target's own process is placed in the target's view already.
      at = {origin.x + known->second.x, origin.y + known->second.y};
    }
    const std::optional<Json> fields = co_await fields_of_root(system, port, target, tree.node);
    if (!fields) {
      co_return false;
    }
    for (const Json& entry : *fields) {
      if (!secret_entry(entry)) {
        continue;
      }
      std::optional<PictureBox> box;
      const Json* given = json_map_get(entry, "box");
      if (given != nullptr && given->is_array() && given->size() == 4 &&
          std::all_of(given->begin(), given->end(), [](const Json& n) { return n.is_number(); })) {
        box = PictureBox{at.x + (*given)[0].get<double>(), at.y + (*given)[1].get<double>(),
                         (*given)[2].get<double>(), (*given)[3].get<double>()};
      }
      keep_secret(entry, box, found);
    }
  }
  co_return true;
}

// Reads every target's fields into `found`; false when any part could not be read.
asio::awaitable<bool> read_targets(BrowserSystem& system, std::uint16_t port,
                                   const std::string& page, SecretsFor use, PageSecrets& found) {
  std::vector<FrameTarget> targets{{page, ""}};
  for (FrameTarget& frame : system.frame_targets(port, page)) {
    targets.push_back(std::move(frame));
  }
  std::map<std::string, Point> corners{{page, Point{}}};
  for (const FrameTarget& target : targets) {
    if (!target.holder_id.empty()) {
      // Another site's frame: its view lies in its holder's, at its frame element's content box.
      const auto holder = corners.find(target.holder_id);
      if (holder == corners.end()) {
        co_return false;
      }
      Json owner_params{{"frameId", target.target_id}};
      auto owner = co_await system.page_command(port, target.holder_id, "DOM.getFrameOwner",
                                                std::move(owner_params));
      const std::optional<std::int64_t> element =
          owner ? integer_member(*owner, "backendNodeId") : std::nullopt;
      std::optional<Point> corner;
      if (element) {
        corner = co_await content_corner(system, port, target.holder_id, *element);
      }
      if (!corner) {
        co_return false;
      }
      corners[target.target_id] = {holder->second.x + corner->x, holder->second.y + corner->y};
    }
    const Point origin = corners[target.target_id];
    const std::optional<std::vector<std::int64_t>> nodes =
        co_await field_candidates(system, port, target.target_id);
    if (!nodes) {
      co_return false;
    }
    bool read = false;
    if (nodes->size() > kFieldsAskedOneByOne) {
      read = co_await read_whole_tree(system, port, target.target_id, origin, found);
    } else {
      read = co_await read_found_fields(system, port, target.target_id, origin, *nodes, use, found);
    }
    if (!read) {
      co_return false;
    }
  }
  const std::optional<Json> value = co_await page_value(system, port, page, "innerWidth");
  if (!value || !value->is_number()) {
    co_return false;
  }
  found.view_width = value->get<double>();
  co_return true;
}

}  // namespace

asio::awaitable<std::optional<PageSecrets>> page_secrets(BrowserSystem& system, std::uint16_t port,
                                                         std::string target_id, SecretsFor use) {
  PageSecrets found;
  const bool read = co_await read_targets(system, port, target_id, use, found);
  // The objects made for the read are let go, and the tree is no longer followed: a page that
  // changes all the time would otherwise send every change to the program.
  std::vector<std::string> targets{target_id};
  for (const FrameTarget& frame : system.frame_targets(port, target_id)) {
    targets.push_back(frame.target_id);
  }
  for (const std::string& target : targets) {
    std::vector<DevtoolsCall> ends{
        {"Runtime.releaseObjectGroup", Json{{"objectGroup", std::string(kObjectGroup)}}},
        {"DOM.disable", Json::object()}};
    (void)co_await system.page_commands(port, target, std::move(ends));
  }
  if (!read) {
    co_return std::nullopt;
  }
  co_return found;
}

}  // namespace nrv
