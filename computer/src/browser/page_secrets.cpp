// A tab's secret fields, found over the program's own DevTools sessions: the page's and one for
// each frame that runs apart from it.

#include "browser/page_secrets.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <expected>
#include <map>
#include <set>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "browser/page_read.hpp"
#include "browser/page_veil.hpp"
#include "browser/page_worlds.hpp"
#include "browser/secret_scrub.hpp"
#include "nrv/base/json.hpp"
#include "nrv/base/text.hpp"
#include "nrv/computer/browser_page.hpp"
#include "nrv/computer/unicode_text.hpp"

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

// What a function called on a node is given when it takes nothing.
const Json kNoArgument;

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

// Where a target's view shows in the tab's: the point (x, y) of the target's view shows at
// origin + x * across + y * down, which follows a frame's place, its scale, its zoom and its turn.
struct ViewMap {
  Point origin;
  Point across{1, 0};
  Point down{0, 1};

  Point at(double x, double y) const {
    return {origin.x + x * across.x + y * down.x, origin.y + x * across.y + y * down.y};
  }
  // The smallest box that holds all of `box` as it shows in the tab.
  PictureBox box(const PictureBox& box) const {
    const std::array<Point, 4> corners{at(box.left, box.top), at(box.left + box.width, box.top),
                                       at(box.left, box.top + box.height),
                                       at(box.left + box.width, box.top + box.height)};
    double left = corners[0].x;
    double top = corners[0].y;
    double right = left;
    double bottom = top;
    for (const Point& corner : corners) {
      left = std::min(left, corner.x);
      right = std::max(right, corner.x);
      top = std::min(top, corner.y);
      bottom = std::max(bottom, corner.y);
    }
    return {left, top, right - left, bottom - top};
  }
};

// Whether boxes of the target's view stay boxes in the tab's: turned by quarter turns at most,
// never slanted. A box turned otherwise would need a cover larger than itself, over what the
// picture is for.
bool upright(const ViewMap& map) {
  const double scale = std::max(
      {std::abs(map.across.x), std::abs(map.across.y), std::abs(map.down.x), std::abs(map.down.y)});
  const double slack = scale * 1e-3;
  if (scale <= 0) {
    return false;
  }
  return (std::abs(map.across.y) <= slack && std::abs(map.down.x) <= slack) ||
         (std::abs(map.across.x) <= slack && std::abs(map.down.y) <= slack);
}

// The four corners of a quad as DevTools gives it: eight numbers, clockwise from the box's own
// top left corner, wherever a turn has put it.
std::optional<std::array<Point, 4>> quad_points(const Json& quad) {
  if (!quad.is_array() || quad.size() != 8 ||
      !std::all_of(quad.begin(), quad.end(), [](const Json& n) { return n.is_number(); })) {
    return std::nullopt;
  }
  std::array<Point, 4> points;
  for (std::size_t i = 0; i < 4; ++i) {
    points[i] = {quad[2 * i].get<double>(), quad[2 * i + 1].get<double>()};
  }
  return points;
}

// The bounds of a quad; nothing when it has no area.
std::optional<PictureBox> quad_bounds(const Json& quad) {
  const std::optional<std::array<Point, 4>> points = quad_points(quad);
  if (!points) {
    return std::nullopt;
  }
  double left = (*points)[0].x;
  double top = (*points)[0].y;
  double right = left;
  double bottom = top;
  for (const Point& point : *points) {
    left = std::min(left, point.x);
    right = std::max(right, point.x);
    top = std::min(top, point.y);
    bottom = std::max(bottom, point.y);
  }
  if (right <= left || bottom <= top) {
    return std::nullopt;
  }
  return PictureBox{left, top, right - left, bottom - top};
}

// Where a node shows in its target's view, frames of the target's own process included, from
// the browser's answer to DOM.getBoxModel: the bounds of its border box; nothing when it shows
// nowhere.
std::optional<PictureBox> border_bounds(const std::expected<Json, std::string>& box) {
  const Json* model = box ? json_map_get(*box, "model") : nullptr;
  const Json* border = model != nullptr ? json_map_get(*model, "border") : nullptr;
  return border != nullptr ? quad_bounds(*border) : std::nullopt;
}

// A target of the tab as a picture's look sees it: where its view shows in the tab's, and the
// program's own world in each of its frames.
struct TargetLook {
  std::string target;
  ViewMap map;
  std::vector<FrameWorld> worlds;
};

// Keeps a secret field's value, if it holds one, and its box, if it shows, in `found`.
void keep_secret(const Json& entry, std::optional<PictureBox> box, PageSecrets& found) {
  for (std::string& value : secret_entry_values(entry)) {
    found.values.push_back(std::move(value));
  }
  if (box && box->width > 0 && box->height > 0) {
    found.boxes.push_back(*box);
  }
}

// Whether any of the answers of veil_function or reflection_function found a reflection for sure.
bool reflection_seen(const std::vector<std::optional<Json>>& answers) {
  return std::any_of(answers.begin(), answers.end(), [](const std::optional<Json>& answer) {
    const Json* reflected = answer ? json_map_get(*answer, "reflected") : nullptr;
    return reflected != nullptr && reflected->is_boolean() && reflected->get<bool>();
  });
}

// Whether all of those answers say their fields still were transparent from an earlier veil.
bool all_kept(const std::vector<std::optional<Json>>& answers) {
  return std::all_of(answers.begin(), answers.end(), [](const std::optional<Json>& answer) {
    const Json* kept = answer ? json_map_get(*answer, "kept") : nullptr;
    return kept != nullptr && kept->is_boolean() && kept->get<bool>();
  });
}

// Whether any of those answers found a reflection, or could not tell.
bool any_reflected(const std::vector<std::optional<Json>>& answers) {
  return std::any_of(answers.begin(), answers.end(), [](const std::optional<Json>& answer) {
    const Json* reflected = answer ? json_map_get(*answer, "reflected") : nullptr;
    return reflected == nullptr || !reflected->is_boolean() || reflected->get<bool>();
  });
}

// The nodes as objects of the program's own world, in order; none when one could not be found
// (it went away while the page was read).
asio::awaitable<std::optional<std::vector<std::string>>> own_objects(
    BrowserSystem& system, std::uint16_t port, const TargetLook& look,
    const std::vector<std::int64_t>& nodes) {
  std::vector<Json> resolves;
  for (const std::int64_t node : nodes) {
    resolves.push_back(Json{{"nodeId", node}});
  }
  const std::vector<std::optional<std::string>> resolved = co_await resolve_in_worlds(
      system, port, look.target, std::move(resolves), look.worlds, kObjectGroup);
  std::vector<std::string> objects;
  for (const std::optional<std::string>& object : resolved) {
    if (!object) {
      co_return std::nullopt;
    }
    objects.push_back(*object);
  }
  co_return objects;
}

// The secret fields among the nodes found, each asked on its own in the program's own world, all
// of them together. For a picture each is made transparent for a while and its box asked. False
// when a node could not be asked (it went away while the page was read), or, for a picture, when
// the page reflects a secret field.
asio::awaitable<bool> read_found_fields(BrowserSystem& system, std::uint16_t port,
                                        const TargetLook& look,
                                        const std::vector<std::int64_t>& nodes, SecretsFor use,
                                        PageSecrets& found, bool& reflected) {
  const std::optional<std::vector<std::string>> own =
      co_await own_objects(system, port, look, nodes);
  if (!own) {
    co_return false;
  }
  const std::vector<std::string>& objects = *own;
  const std::string field_function = node_field_function();
  const std::vector<std::optional<Json>> called =
      co_await call_on_objects(system, port, look.target, objects, field_function, kNoArgument);
  if (called.size() != nodes.size()) {
    co_return false;
  }
  // A node's entry as node_field_function gives it: a field's, or null for any other node.
  std::vector<std::pair<std::int64_t, const Json*>> secret;
  std::vector<std::string> secret_objects;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!called[i] || !(called[i]->is_object() || called[i]->is_null())) {
      co_return false;
    }
    if (secret_entry(*called[i])) {
      secret.emplace_back(nodes[i], &*called[i]);
      secret_objects.push_back(objects[i]);
    }
  }
  std::vector<std::expected<Json, std::string>> boxes;
  if (use == SecretsFor::picture) {
    const Json time = static_cast<std::int64_t>(kVeilTime.count());
    const std::string veil = veil_function();
    const std::vector<std::optional<Json>> veiled =
        co_await call_on_objects(system, port, look.target, secret_objects, veil, time);
    if (any_reflected(veiled)) {
      reflected = reflection_seen(veiled);
      co_return false;
    }
    found.veiled_already = found.veiled_already && all_kept(veiled);
    std::vector<DevtoolsCall> asked;
    for (const auto& [node, entry] : secret) {
      asked.push_back({"DOM.getBoxModel", Json{{"nodeId", node}}});
    }
    boxes = co_await system.page_commands(port, look.target, std::move(asked));
  }
  for (std::size_t i = 0; i < secret.size(); ++i) {
    std::optional<PictureBox> box;
    if (i < boxes.size()) {
      box = border_bounds(boxes[i]);
    }
    if (box) {
      box = look.map.box(*box);
    }
    keep_secret(*secret[i].second, box, found);
  }
  co_return true;
}

// The secret fields of a target from its whole tree: every document and shadow root asked for
// its fields at once. For a picture each root's secret fields are made transparent for a while
// too, as those asked one by one are; false when a root's fields changed meanwhile or the page
// reflects a secret field.
asio::awaitable<bool> read_whole_tree(BrowserSystem& system, std::uint16_t port,
                                      const TargetLook& look, SecretsFor use, PageSecrets& found,
                                      bool& reflected) {
  Json document_params{{"depth", -1}, {"pierce", true}};
  auto document = co_await system.page_command(port, look.target, "DOM.getDocument",
                                               std::move(document_params));
  const Json* root = document ? json_map_get(*document, "root") : nullptr;
  if (root == nullptr) {
    co_return false;
  }
  std::map<std::int64_t, Point> frame_corners;
  for (const Root& tree : roots_of(*root)) {
    Point at;
    if (tree.frame_element) {
      auto known = frame_corners.find(*tree.frame_element);
      if (known == frame_corners.end()) {
        const std::optional<Point> corner =
            co_await content_corner(system, port, look.target, *tree.frame_element);
        if (!corner) {
          co_return false;
        }
        known = frame_corners.emplace(*tree.frame_element, *corner).first;
      }
      // A frame of the target's own process is placed in the target's view already.
      at = known->second;
    }
    std::vector<Json> resolves;
    resolves.push_back(Json{{"backendNodeId", tree.node}});
    const std::vector<std::optional<std::string>> object = co_await resolve_in_worlds(
        system, port, look.target, std::move(resolves), look.worlds, kObjectGroup);
    if (object.empty() || !object.front()) {
      co_return false;
    }
    std::vector<std::string> objects;
    objects.push_back(*object.front());
    const std::string root_function = root_fields_function();
    const std::vector<std::optional<Json>> listed =
        co_await call_on_objects(system, port, look.target, objects, root_function, kNoArgument);
    if (listed.empty() || !listed.front() || !listed.front()->is_array()) {
      co_return false;
    }
    const Json& fields = *listed.front();
    Json secret = Json::array();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (secret_entry(fields[i])) {
        secret.push_back(i);
      }
    }
    if (use == SecretsFor::picture && !secret.empty()) {
      const Json asked{{"count", fields.size()},
                       {"secret", std::move(secret)},
                       {"time", static_cast<std::int64_t>(kVeilTime.count())}};
      const std::string veil = root_veil_function();
      const std::vector<std::optional<Json>> veiled =
          co_await call_on_objects(system, port, look.target, objects, veil, asked);
      if (veiled.empty() || any_reflected(veiled)) {
        reflected = reflection_seen(veiled);
        co_return false;
      }
      found.veiled_already = found.veiled_already && all_kept(veiled);
    }
    for (const Json& entry : fields) {
      if (!secret_entry(entry)) {
        continue;
      }
      std::optional<PictureBox> box;
      const Json* given = json_map_get(entry, "box");
      if (given != nullptr && given->is_array() && given->size() == 4 &&
          std::all_of(given->begin(), given->end(), [](const Json& n) { return n.is_number(); })) {
        box = look.map.box(PictureBox{at.x + (*given)[0].get<double>(),
                                      at.y + (*given)[1].get<double>(), (*given)[2].get<double>(),
                                      (*given)[3].get<double>()});
      }
      keep_secret(entry, box, found);
    }
  }
  co_return true;
}

// Where another site's frame shows in the tab: its frame element's content box as its holder
// shows it, whole (so a scale, a zoom or a turn of the element is followed), spanning the frame's
// view. Nothing when it cannot be told, the frame is turned other than by quarter turns, or its
// frame element shows a reflection of it.
asio::awaitable<std::optional<ViewMap>> frame_map(BrowserSystem& system, std::uint16_t port,
                                                  const TargetLook& holder,
                                                  const std::string& frame,
                                                  const std::vector<FrameWorld>& worlds,
                                                  bool& reflected) {
  Json owner_params{{"frameId", frame}};
  auto owner = co_await system.page_command(port, holder.target, "DOM.getFrameOwner",
                                            std::move(owner_params));
  const std::optional<std::int64_t> element =
      owner ? integer_member(*owner, "backendNodeId") : std::nullopt;
  if (!element) {
    co_return std::nullopt;
  }
  Json box_params{{"backendNodeId", *element}};
  auto box =
      co_await system.page_command(port, holder.target, "DOM.getBoxModel", std::move(box_params));
  const Json* model = box ? json_map_get(*box, "model") : nullptr;
  const Json* content = model != nullptr ? json_map_get(*model, "content") : nullptr;
  const std::optional<std::array<Point, 4>> quad =
      content != nullptr ? quad_points(*content) : std::nullopt;
  std::vector<FrameWorld> own;
  own.push_back(worlds.front());
  const std::string size_script = "[innerWidth, innerHeight]";
  const std::vector<std::optional<Json>> size =
      co_await evaluate_in_worlds(system, port, frame, own, size_script);
  const Json* width = nullptr;
  const Json* height = nullptr;
  if (!size.empty() && size.front() && size.front()->is_array() && size.front()->size() == 2) {
    width = &(*size.front())[0];
    height = &(*size.front())[1];
  }
  if (!quad || width == nullptr || !width->is_number() || height == nullptr ||
      !height->is_number() || width->get<double>() <= 0 || height->get<double>() <= 0) {
    co_return std::nullopt;
  }
  std::array<Point, 4> shown;
  for (std::size_t i = 0; i < 4; ++i) {
    shown[i] = holder.map.at((*quad)[i].x, (*quad)[i].y);
  }
  ViewMap map;
  map.origin = shown[0];
  map.across = {(shown[1].x - shown[0].x) / width->get<double>(),
                (shown[1].y - shown[0].y) / width->get<double>()};
  map.down = {(shown[3].x - shown[0].x) / height->get<double>(),
              (shown[3].y - shown[0].y) / height->get<double>()};
  if (!upright(map)) {
    co_return std::nullopt;
  }
  // A reflection of the frame element shows its fields a second time, where no cover is.
  std::vector<Json> resolves;
  resolves.push_back(Json{{"backendNodeId", *element}});
  const std::vector<std::optional<std::string>> object = co_await resolve_in_worlds(
      system, port, holder.target, std::move(resolves), holder.worlds, kObjectGroup);
  if (object.empty() || !object.front()) {
    co_return std::nullopt;
  }
  std::vector<std::string> objects;
  objects.push_back(*object.front());
  const std::string reflection = reflection_function();
  const std::vector<std::optional<Json>> answers =
      co_await call_on_objects(system, port, holder.target, objects, reflection, kNoArgument);
  if (any_reflected(answers)) {
    reflected = reflection_seen(answers);
    co_return std::nullopt;
  }
  co_return map;
}

// Past this many nodes that show a copy of a secret, a picture is not given: the covers would
// hide the page.
constexpr std::size_t kMostCopiesCovered = 500;

// The texts to look for copies of: each line of each value that a read hides outside its field.
std::vector<std::string> copy_searches(const std::vector<std::string>& values) {
  std::set<std::string> searches;
  for (const std::string& value : values) {
    for (std::size_t at = 0; at <= value.size();) {
      std::size_t end = value.find('\n', at);
      if (end == std::string::npos) {
        end = value.size();
      }
      std::string line(trim_unicode(std::string_view(value).substr(at, end - at)));
      at = end + 1;
      if (count_chars(line) >= kShortestScrubbedSecret) {
        searches.insert(std::move(line));
      }
    }
  }
  return {searches.begin(), searches.end()};
}

// The boxes of the nodes' content quads, in the picture's view; a node that shows nowhere (the
// page's title, a hidden element) has no quads.
void add_quad_boxes(const std::vector<std::expected<Json, std::string>>& shown,
                    const TargetLook& look, PageSecrets& found) {
  for (const std::expected<Json, std::string>& answer : shown) {
    const Json* list = answer ? json_map_get(*answer, "quads") : nullptr;
    if (list == nullptr || !list->is_array()) {
      continue;
    }
    for (const Json& quad : *list) {
      if (const std::optional<PictureBox> box = quad_bounds(quad)) {
        found.boxes.push_back(look.map.box(*box));
      }
    }
  }
}

// Makes the elements that draw the copies at `nodes` transparent for a while, as the secret
// fields are: a copy that the page moves away from where the looks found it, and back, shows
// nowhere in the picture. False when a node could not be asked (it went away meanwhile).
asio::awaitable<bool> veil_copies(BrowserSystem& system, std::uint16_t port, const TargetLook& look,
                                  const std::vector<std::int64_t>& nodes, PageSecrets& found) {
  if (nodes.empty()) {
    co_return true;
  }
  const std::optional<std::vector<std::string>> own =
      co_await own_objects(system, port, look, nodes);
  if (!own) {
    co_return false;
  }
  const std::vector<std::string>& objects = *own;
  const Json time = static_cast<std::int64_t>(kVeilTime.count());
  const std::string veil = copy_veil_function();
  const std::vector<std::optional<Json>> veiled =
      co_await call_on_objects(system, port, look.target, objects, veil, time);
  if (veiled.size() != objects.size()) {
    co_return false;
  }
  found.veiled_already = found.veiled_already && all_kept(veiled);
  co_return true;
}

// Covers every node of the target whose text or attribute holds a copy of a secret value, where
// it shows (its quads, which follow its transforms), and makes it transparent for a while. False
// when the page could not be searched or shows too many copies.
asio::awaitable<bool> cover_copies(BrowserSystem& system, std::uint16_t port,
                                   const TargetLook& look, const std::vector<std::string>& searches,
                                   PageSecrets& found) {
  if (searches.empty()) {
    co_return true;
  }
  std::vector<DevtoolsCall> asked{{"DOM.getDocument", Json{{"depth", 0}}}};
  for (const std::string& search : searches) {
    asked.push_back(
        {"DOM.performSearch", Json{{"query", search}, {"includeUserAgentShadowDOM", false}}});
  }
  const std::vector<std::expected<Json, std::string>> searched =
      co_await system.page_commands(port, look.target, std::move(asked));
  if (searched.size() != searches.size() + 1 || !searched.front()) {
    co_return false;
  }
  std::vector<DevtoolsCall> results;
  std::vector<DevtoolsCall> discards;
  std::size_t total = 0;
  for (std::size_t i = 1; i < searched.size(); ++i) {
    const std::optional<std::string> search_id =
        searched[i] ? json_map_get_str(*searched[i], "searchId") : std::nullopt;
    const std::optional<std::int64_t> count =
        searched[i] ? integer_member(*searched[i], "resultCount") : std::nullopt;
    if (!search_id || !count) {
      co_return false;
    }
    discards.push_back({"DOM.discardSearchResults", Json{{"searchId", *search_id}}});
    total += static_cast<std::size_t>(std::max<std::int64_t>(*count, 0));
    if (*count > 0) {
      results.push_back({"DOM.getSearchResults",
                         Json{{"searchId", *search_id}, {"fromIndex", 0}, {"toIndex", *count}}});
    }
  }
  const std::size_t asked_results = results.size();
  results.insert(results.end(), std::make_move_iterator(discards.begin()),
                 std::make_move_iterator(discards.end()));
  const std::vector<std::expected<Json, std::string>> answered =
      co_await system.page_commands(port, look.target, std::move(results));
  if (total > kMostCopiesCovered || answered.size() < asked_results) {
    co_return false;
  }
  std::vector<std::int64_t> nodes;
  for (std::size_t i = 0; i < asked_results; ++i) {
    const Json* ids = answered[i] ? json_map_get(*answered[i], "nodeIds") : nullptr;
    if (ids == nullptr || !ids->is_array()) {
      co_return false;
    }
    for (const Json& id : *ids) {
      if (id.is_number_integer()) {
        nodes.push_back(id.get<std::int64_t>());
      }
    }
  }
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  // Only what is drawn: a text, or an element that draws an attribute of its own (a field's
  // value, an image's alternative text). An attribute that is not drawn (a frame's address, a
  // data attribute) shows nothing, and covering its element would hide what it holds.
  std::vector<DevtoolsCall> described;
  for (const std::int64_t node : nodes) {
    described.push_back({"DOM.describeNode", Json{{"nodeId", node}}});
  }
  const std::vector<std::expected<Json, std::string>> kinds =
      co_await system.page_commands(port, look.target, std::move(described));
  std::vector<DevtoolsCall> quads;
  std::vector<std::int64_t> drawn;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const Json* node = i < kinds.size() && kinds[i] ? json_map_get(*kinds[i], "node") : nullptr;
    if (node == nullptr) {
      co_return false;
    }
    const std::optional<std::int64_t> type = integer_member(*node, "nodeType");
    const std::string name = ascii_lower(json_map_get_str(*node, "nodeName").value_or(""));
    if (type == 3 || name == "input" || name == "textarea" || name == "img") {
      quads.push_back({"DOM.getContentQuads", Json{{"nodeId", nodes[i]}}});
      drawn.push_back(nodes[i]);
    }
  }
  if (!co_await veil_copies(system, port, look, drawn, found)) {
    co_return false;
  }
  const std::vector<std::expected<Json, std::string>> shown =
      co_await system.page_commands(port, look.target, std::move(quads));
  add_quad_boxes(shown, look, found);
  co_return true;
}

// Past this many characters an element's text is not put together from its children's: a copy
// split among the children of so long a text goes uncovered.
constexpr std::size_t kLongestJoinedText = 16 * 1024;

// Elements whose text is not drawn as the page's text.
bool undrawn_element(std::string_view name) {
  return name == "script" || name == "style" || name == "noscript" || name == "template" ||
         name == "head" || name == "title";
}

// Covers, where they show, the copies of secret values that the browser's search for their exact
// text cannot find: written otherwise (a card number grouped otherwise than in its field,
// "3782-8224-6310-005" for "3782 822463 10005", white space run together) or split among
// elements ("3782 <b>822463</b> 10005"), as a read finds them. Each copy is covered by the
// smallest node that holds it whole: a text, an element whose texts together hold it, or a field
// or an image whose attribute does, and made transparent for a while. The whole tree is read,
// shadow roots and the frames of the target's process in it. False when the tree could not be
// read or shows too many copies.
asio::awaitable<bool> cover_copies_in_tree(BrowserSystem& system, std::uint16_t port,
                                           const TargetLook& look,
                                           const std::vector<std::string>& values,
                                           PageSecrets& found) {
  if (values.empty()) {
    co_return true;
  }
  Json document_params{{"depth", -1}, {"pierce", true}};
  auto document = co_await system.page_command(port, look.target, "DOM.getDocument",
                                               std::move(document_params));
  const Json* root = document ? json_map_get(*document, "root") : nullptr;
  if (root == nullptr) {
    co_return false;
  }
  // Each node once before its children and once after them; after them its text is put together
  // from theirs, and it is covered when it shows more copies than they show each alone: a copy
  // split among them, even beside one that a child holds whole.
  struct Visit {
    const Json* node;
    bool after;
    std::size_t first_child;  // where its children's results start in `done`
  };
  struct Done {
    std::string text;
    bool long_text = false;
    std::size_t copies = 0;  // the most it shows, in its text or an attribute
  };
  std::vector<Done> done;
  std::vector<Visit> pending{{root, false, 0}};
  std::vector<std::int64_t> nodes;
  while (!pending.empty()) {
    Visit visit = pending.back();
    pending.pop_back();
    const Json& node = *visit.node;
    if (!node.is_object()) {
      if (!visit.after) {
        done.push_back({});
      }
      continue;
    }
    const std::optional<std::int64_t> type = integer_member(node, "nodeType");
    const std::string name = ascii_lower(json_map_get_str(node, "nodeName").value_or(""));
    if (!visit.after) {
      // Documents and shadow roots within, drawn apart from their holder's text, are walked on
      // their own; their results are dropped from `done` once walked.
      for (const std::string_view key : {"shadowRoots", "contentDocument"}) {
        const Json* inner = json_map_get(node, key);
        if (inner != nullptr && inner->is_array()) {
          for (const Json& child : *inner) {
            pending.push_back({&child, false, std::string::npos});
          }
        } else if (inner != nullptr && inner->is_object()) {
          pending.push_back({inner, false, std::string::npos});
        }
      }
      pending.push_back({visit.node, true, done.size()});
      const Json* children = json_map_get(node, "children");
      if (children != nullptr && children->is_array()) {
        for (auto child = children->rbegin(); child != children->rend(); ++child) {
          pending.push_back({&*child, false, 0});
        }
      }
      continue;
    }
    Done result;
    std::size_t child_copies = 0;
    for (std::size_t i = visit.first_child; i < done.size(); ++i) {
      child_copies += done[i].copies;
      result.long_text = result.long_text || done[i].long_text;
      if (!result.long_text) {
        result.text += done[i].text;
        result.long_text = result.text.size() > kLongestJoinedText;
      }
    }
    done.resize(visit.first_child);
    if (type == 3) {
      result.text = json_map_get_str(node, "nodeValue").value_or("");
      result.long_text = false;
    } else if (undrawn_element(name)) {
      result.text.clear();
      result.long_text = false;
    }
    const std::size_t text_copies = result.long_text ? 0 : secret_copies(result.text, values);
    bool attribute_shows = false;
    if (name == "input" || name == "textarea" || name == "img") {
      const Json* attributes = json_map_get(node, "attributes");
      if (attributes != nullptr && attributes->is_array()) {
        for (const Json& attribute : *attributes) {
          attribute_shows =
              attribute_shows || (attribute.is_string() &&
                                  shows_secret(attribute.get_ref<const std::string&>(), values));
        }
      }
    }
    const bool covered = text_copies > child_copies || (attribute_shows && child_copies == 0);
    const std::optional<std::int64_t> id = integer_member(node, "nodeId");
    if (covered && id && !undrawn_element(name)) {
      nodes.push_back(*id);
    }
    result.copies = std::max({text_copies, child_copies, attribute_shows ? std::size_t{1} : 0});
    if (type == kDocumentNode || type == kFragmentNode) {
      // A document or shadow root stands apart from what holds it.
      continue;
    }
    done.push_back(std::move(result));
  }
  if (nodes.size() > kMostCopiesCovered) {
    co_return false;
  }
  if (!co_await veil_copies(system, port, look, nodes, found)) {
    co_return false;
  }
  std::vector<DevtoolsCall> quads;
  for (const std::int64_t node : nodes) {
    quads.push_back({"DOM.getContentQuads", Json{{"nodeId", node}}});
  }
  const std::vector<std::expected<Json, std::string>> shown =
      co_await system.page_commands(port, look.target, std::move(quads));
  add_quad_boxes(shown, look, found);
  co_return true;
}

// The program's worlds in a target's frames, and the nodes its field searches find. The two ask
// nothing of each other (neither follows the page's tree, nor lets anything go), so their rounds
// go together.
asio::awaitable<
    std::pair<std::optional<std::vector<FrameWorld>>, std::optional<std::vector<std::int64_t>>>>
worlds_and_fields(BrowserSystem& system, std::uint16_t port, std::string target) {
  using namespace asio::experimental::awaitable_operators;
  auto both = co_await (own_worlds(system, port, target) && field_candidates(system, port, target));
  co_return std::pair(std::move(std::get<0>(both)), std::move(std::get<1>(both)));
}

// The objects made for the look are let go, and the tree is no longer followed: a page that
// changes all the time would otherwise send every change to the program.
std::vector<DevtoolsCall> look_ends() {
  return {{"Runtime.releaseObjectGroup", Json{{"objectGroup", std::string(kObjectGroup)}}},
          {"DOM.disable", Json::object()}};
}

// Reads every target's fields into `found`; false when any part could not be read.
// `page_let_go`: the page's own objects were let go with the look's last round.
asio::awaitable<bool> read_targets(BrowserSystem& system, std::uint16_t port,
                                   const std::string& page, SecretsFor use,
                                   const std::vector<std::string>& also, PageSecrets& found,
                                   bool& reflected, bool& page_let_go) {
  std::vector<FrameTarget> targets{{page, ""}};
  for (FrameTarget& frame : system.frame_targets(port, page)) {
    targets.push_back(std::move(frame));
  }
  std::vector<TargetLook> looks;
  const bool picture = use == SecretsFor::picture;
  for (const FrameTarget& target : targets) {
    auto both = co_await worlds_and_fields(system, port, target.target_id);
    std::optional<std::vector<FrameWorld>>& worlds = both.first;
    const std::optional<std::vector<std::int64_t>>& nodes = both.second;
    if (!worlds || !nodes) {
      co_return false;
    }
    TargetLook look{target.target_id, ViewMap{}, std::move(*worlds)};
    if (!target.holder_id.empty() && picture) {
      // Another site's frame: its view shows in its holder's, through its frame element.
      const auto holder = std::find_if(looks.begin(), looks.end(), [&](const TargetLook& known) {
        return known.target == target.holder_id;
      });
      if (holder == looks.end()) {
        co_return false;
      }
      std::optional<ViewMap> map =
          co_await frame_map(system, port, *holder, target.target_id, look.worlds, reflected);
      if (!map) {
        co_return false;
      }
      look.map = *map;
    }
    bool read = false;
    if (nodes->size() > kFieldsAskedOneByOne) {
      read = co_await read_whole_tree(system, port, look, use, found, reflected);
    } else {
      read = co_await read_found_fields(system, port, look, *nodes, use, found, reflected);
    }
    if (!read) {
      co_return false;
    }
    looks.push_back(std::move(look));
  }
  if (picture) {
    const std::vector<std::string> searches = copy_searches(found.values);
    for (const TargetLook& look : looks) {
      const bool covered = co_await cover_copies(system, port, look, searches, found);
      if (!covered) {
        co_return false;
      }
      const bool in_tree = co_await cover_copies_in_tree(system, port, look, found.values, found);
      if (!in_tree) {
        co_return false;
      }
    }
    // The picture is taken once every frame has been painted with its secret fields
    // transparent.
    const std::string painted = painted_frame_expression();
    for (const TargetLook& look : looks) {
      (void)co_await evaluate_in_worlds(system, port, look.target, look.worlds, painted);
    }
  }
  // The view's width and the caller's expressions are asked in the same round as the page's
  // objects are let go: nothing of the look needs them after that.
  const std::int64_t own = looks.front().worlds.front().context;
  std::vector<std::string> expressions{"innerWidth"};
  expressions.insert(expressions.end(), also.begin(), also.end());
  std::vector<DevtoolsCall> last;
  for (const std::string& expression : expressions) {
    last.push_back({"Runtime.evaluate", Json{{"expression", expression},
                                             {"contextId", own},
                                             {"returnByValue", true},
                                             {"awaitPromise", true}}});
  }
  for (DevtoolsCall& end : look_ends()) {
    last.push_back(std::move(end));
  }
  const std::vector<std::expected<Json, std::string>> answers =
      co_await system.page_commands(port, page, std::move(last));
  page_let_go = true;
  const std::optional<Json> width = answers.empty() ? std::nullopt : evaluated_value(answers[0]);
  if (!width || !width->is_number()) {
    co_return false;
  }
  found.view_width = width->get<double>();
  for (std::size_t i = 0; i < also.size(); ++i) {
    found.also.push_back(i + 1 < answers.size() ? evaluated_value(answers[i + 1]) : std::nullopt);
  }
  co_return true;
}

}  // namespace

asio::awaitable<std::expected<PageSecrets, SecretsUnknown>> page_secrets(
    BrowserSystem& system, std::uint16_t port, std::string target_id, SecretsFor use,
    std::vector<std::string> also) {
  PageSecrets found;
  bool reflected = false;
  bool page_let_go = false;
  const bool read =
      co_await read_targets(system, port, target_id, use, also, found, reflected, page_let_go);
  std::vector<std::string> targets;
  if (!page_let_go) {
    targets.push_back(target_id);
  }
  for (const FrameTarget& frame : system.frame_targets(port, target_id)) {
    targets.push_back(frame.target_id);
  }
  for (const std::string& target : targets) {
    (void)co_await system.page_commands(port, target, look_ends());
  }
  if (!read) {
    co_return std::unexpected(reflected ? SecretsUnknown::reflected : SecretsUnknown::unreadable);
  }
  // The tab list shows the pages' titles and addresses, where a page may copy a secret.
  system.remember_secrets(port, found.values);
  co_return found;
}

}  // namespace nrv
