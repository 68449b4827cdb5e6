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

struct Point {
  double x = 0;
  double y = 0;
};

std::optional<std::int64_t> integer_member(const Json& object, std::string_view key) {
  const Json* value = json_map_get(object, key);
  return value != nullptr && value->is_number_integer() ? std::optional(value->get<std::int64_t>())
                                                        : std::nullopt;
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

// The nodes of a target that the searches find, each once; nothing when a search fails.
asio::awaitable<std::optional<std::vector<std::int64_t>>> field_candidates(
    BrowserSystem& system, std::uint16_t port, const std::string& target) {
  // The searches give nodes only once the document has been asked for.
  Json document_params{{"depth", 0}};
  if (!co_await system.page_command(port, target, "DOM.getDocument", std::move(document_params))) {
    co_return std::nullopt;
  }
  std::vector<std::int64_t> nodes;
  for (const std::string_view query : kFieldSearches) {
    Json search_params{{"query", query}, {"includeUserAgentShadowDOM", false}};
    auto search =
        co_await system.page_command(port, target, "DOM.performSearch", std::move(search_params));
    const std::optional<std::string> search_id =
        search ? json_map_get_str(*search, "searchId") : std::nullopt;
    const std::optional<std::int64_t> count =
        search ? integer_member(*search, "resultCount") : std::nullopt;
    if (!search_id || !count) {
      co_return std::nullopt;
    }
    std::optional<std::expected<Json, std::string>> results;
    if (*count > 0) {
      Json results_params{{"searchId", *search_id}, {"fromIndex", 0}, {"toIndex", *count}};
      results = co_await system.page_command(port, target, "DOM.getSearchResults",
                                             std::move(results_params));
    }
    Json discard{{"searchId", *search_id}};
    (void)co_await system.page_command(port, target, "DOM.discardSearchResults",
                                       std::move(discard));
    if (!results) {
      continue;
    }
    const Json* ids = *results ? json_map_get(**results, "nodeIds") : nullptr;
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

// A node as node_field_function gives it: a field's entry, or null for any other node; nothing
// when the node could not be asked (it went away while the page was read).
asio::awaitable<std::optional<Json>> field_of_node(BrowserSystem& system, std::uint16_t port,
                                                   const std::string& target, std::int64_t node) {
  Json resolve{{"nodeId", node}, {"objectGroup", kObjectGroup}};
  auto resolved = co_await system.page_command(port, target, "DOM.resolveNode", std::move(resolve));
  const Json* object = resolved ? json_map_get(*resolved, "object") : nullptr;
  const std::optional<std::string> object_id =
      object != nullptr ? json_map_get_str(*object, "objectId") : std::nullopt;
  if (!object_id) {
    co_return std::nullopt;
  }
  Json call{{"functionDeclaration", node_field_function()},
            {"objectId", *object_id},
            {"returnByValue", true}};
  auto called =
      co_await system.page_command(port, target, "Runtime.callFunctionOn", std::move(call));
  const Json* result = called ? json_map_get(*called, "result") : nullptr;
  const Json* value = result != nullptr ? json_map_get(*result, "value") : nullptr;
  if (!called || json_map_get(*called, "exceptionDetails") != nullptr || value == nullptr ||
      !(value->is_object() || value->is_null())) {
    co_return std::nullopt;
  }
  co_return *value;
}

// Where a node shows in its target's view, frames of the target's own process included: the
// bounds of its border box; nothing when it shows nowhere.
asio::awaitable<std::optional<PictureBox>> node_box(BrowserSystem& system, std::uint16_t port,
                                                    const std::string& target, std::int64_t node) {
  Json params{{"nodeId", node}};
  auto box = co_await system.page_command(port, target, "DOM.getBoxModel", std::move(params));
  const Json* model = box ? json_map_get(*box, "model") : nullptr;
  const Json* border = model != nullptr ? json_map_get(*model, "border") : nullptr;
  if (border == nullptr || !border->is_array() || border->size() != 8 ||
      !std::all_of(border->begin(), border->end(), [](const Json& n) { return n.is_number(); })) {
    co_return std::nullopt;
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
    co_return std::nullopt;
  }
  co_return PictureBox{left, top, right - left, bottom - top};
}

// Reads every target's fields into `found`; false when any part could not be read.
asio::awaitable<bool> read_targets(BrowserSystem& system, std::uint16_t port,
                                   const std::string& page, PageSecrets& found) {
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
    for (const std::int64_t node : *nodes) {
      const std::optional<Json> entry =
          co_await field_of_node(system, port, target.target_id, node);
      if (!entry) {
        co_return false;
      }
      if (!secret_entry(*entry)) {
        continue;
      }
      if (const Json* value = json_map_get(*entry, "value");
          value != nullptr && value->is_string() && !value->get_ref<const std::string&>().empty()) {
        found.values.push_back(value->get<std::string>());
      }
      if (const std::optional<PictureBox> box =
              co_await node_box(system, port, target.target_id, node)) {
        found.boxes.push_back({origin.x + box->left, origin.y + box->top, box->width, box->height});
      }
    }
  }
  Json width_params{{"expression", "innerWidth"}, {"returnByValue", true}};
  auto width =
      co_await system.page_command(port, page, "Runtime.evaluate", std::move(width_params));
  const Json* result = width ? json_map_get(*width, "result") : nullptr;
  const Json* value = result != nullptr ? json_map_get(*result, "value") : nullptr;
  if (value == nullptr || !value->is_number()) {
    co_return false;
  }
  found.view_width = value->get<double>();
  co_return true;
}

}  // namespace

asio::awaitable<std::optional<PageSecrets>> page_secrets(BrowserSystem& system, std::uint16_t port,
                                                         std::string target_id) {
  PageSecrets found;
  const bool read = co_await read_targets(system, port, target_id, found);
  // The objects made for the read are let go, and the tree is no longer followed: a page that
  // changes all the time would otherwise send every change to the program.
  std::vector<std::string> targets{target_id};
  for (const FrameTarget& frame : system.frame_targets(port, target_id)) {
    targets.push_back(frame.target_id);
  }
  for (const std::string& target : targets) {
    Json release{{"objectGroup", kObjectGroup}};
    (void)co_await system.page_command(port, target, "Runtime.releaseObjectGroup",
                                       std::move(release));
    (void)co_await system.page_command(port, target, "DOM.disable", Json::object());
  }
  if (!read) {
    co_return std::nullopt;
  }
  co_return found;
}

}  // namespace nrv
