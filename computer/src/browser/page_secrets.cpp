// A tab's secret fields, found over the program's own DevTools sessions: the page's and one for
// each frame that runs apart from it.

#include "browser/page_secrets.hpp"

#include <algorithm>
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

// DOM node types that hold a tree of their own.
constexpr int kDocumentNode = 9;
constexpr int kFragmentNode = 11;  // a shadow root, open or closed

struct Point {
  double x = 0;
  double y = 0;
};

// A document or a shadow root, and the frame element whose view it lies in (none: the
// target's own view).
struct Root {
  std::int64_t node = 0;
  std::optional<std::int64_t> frame_element;
};

std::optional<std::int64_t> integer_member(const Json& object, std::string_view key) {
  const Json* value = json_map_get(object, key);
  return value != nullptr && value->is_number_integer() ? std::optional(value->get<std::int64_t>())
                                                        : std::nullopt;
}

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

// The fields of one document or shadow root, as root_fields_function gives them.
asio::awaitable<std::optional<Json>> fields_of_root(BrowserSystem& system, std::uint16_t port,
                                                    const std::string& target, std::int64_t node) {
  Json resolve{{"backendNodeId", node}, {"objectGroup", kObjectGroup}};
  auto resolved = co_await system.page_command(port, target, "DOM.resolveNode", std::move(resolve));
  const Json* object = resolved ? json_map_get(*resolved, "object") : nullptr;
  const std::optional<std::string> object_id =
      object != nullptr ? json_map_get_str(*object, "objectId") : std::nullopt;
  if (!object_id) {
    co_return std::nullopt;
  }
  Json call{{"functionDeclaration", root_fields_function()},
            {"objectId", *object_id},
            {"returnByValue", true}};
  auto called =
      co_await system.page_command(port, target, "Runtime.callFunctionOn", std::move(call));
  const Json* result = called ? json_map_get(*called, "result") : nullptr;
  const Json* value = result != nullptr ? json_map_get(*result, "value") : nullptr;
  if (!called || json_map_get(*called, "exceptionDetails") != nullptr || value == nullptr ||
      !value->is_array()) {
    co_return std::nullopt;
  }
  co_return *value;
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
    Json document_params{{"depth", -1}, {"pierce", true}};
    auto document = co_await system.page_command(port, target.target_id, "DOM.getDocument",
                                                 std::move(document_params));
    const Json* root = document ? json_map_get(*document, "root") : nullptr;
    if (root == nullptr) {
      co_return false;
    }
    std::map<std::int64_t, Point> frame_corners;
    const std::vector<Root> roots = roots_of(*root);
    for (const Root& tree : roots) {
      Point at = origin;
      if (tree.frame_element) {
        auto known = frame_corners.find(*tree.frame_element);
        if (known == frame_corners.end()) {
          const std::optional<Point> corner =
              co_await content_corner(system, port, target.target_id, *tree.frame_element);
          if (!corner) {
            co_return false;
          }
          known = frame_corners.emplace(*tree.frame_element, *corner).first;
        }
        // A frame of the target's own process is placed in the target's view already.
        at = {origin.x + known->second.x, origin.y + known->second.y};
      }
      const std::optional<Json> fields =
          co_await fields_of_root(system, port, target.target_id, tree.node);
      if (!fields) {
        co_return false;
      }
      for (const Json& entry : *fields) {
        if (!secret_entry(entry)) {
          continue;
        }
        if (const Json* value = json_map_get(entry, "value");
            value != nullptr && value->is_string() &&
            !value->get_ref<const std::string&>().empty()) {
          found.values.push_back(value->get<std::string>());
        }
        const Json* box = json_map_get(entry, "box");
        if (box != nullptr && box->is_array() && box->size() == 4 &&
            std::all_of(box->begin(), box->end(), [](const Json& n) { return n.is_number(); }) &&
            (*box)[2].get<double>() > 0 && (*box)[3].get<double>() > 0) {
          found.boxes.push_back({at.x + (*box)[0].get<double>(), at.y + (*box)[1].get<double>(),
                                 (*box)[2].get<double>(), (*box)[3].get<double>()});
        }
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
