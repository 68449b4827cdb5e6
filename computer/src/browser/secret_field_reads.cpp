// The secret fields of a target read in the program's own world: the fields found asked one by
// one, or every document and shadow root of its tree asked at once.

#include "browser/secret_look.hpp"

#include <algorithm>
#include <map>

#include "browser/page_read.hpp"
#include "browser/page_veil.hpp"

namespace nrv::secret_look {

namespace asio = boost::asio;

namespace {

// A document or a shadow root, and the frame element whose view it lies in (none: the
// target's own view).
struct Root {
  // The root's backendNodeId, which read_whole_tree resolves into the program's own world.
  std::int64_t node = 0;
  // The backendNodeId of the frame element whose contentDocument holds this root. A shadow root
  // inside a frame's document carries the same frame element as that document.
  std::optional<std::int64_t> frame_element;
};

// The documents and shadow roots of a DOM tree read with its shadow roots pierced, and the frame
// elements of its documents; walked without recursion, for trees of any depth.
std::vector<Root> roots_of(const Json& document) {
  std::vector<Root> roots;
  // A stack of nodes still to walk. Each node is paired with the frame element it lies under,
  // starting from the document in the target's own view.
  std::vector<std::pair<const Json*, std::optional<std::int64_t>>> pending{{&document, {}}};
  while (!pending.empty()) {
    auto [node, frame] = pending.back();
    pending.pop_back();
    // A child that is not an object is skipped rather than failing the read.
    if (!node->is_object()) {
      continue;
    }
    const std::optional<std::int64_t> id = integer_member(*node, "backendNodeId");
    const std::optional<std::int64_t> type = integer_member(*node, "nodeType");
    // The browser's own shadow roots inside its controls hold no fields of the page.
    const bool browsers_own =
        json_map_get_str(*node, "shadowRootType") == std::optional<std::string>("user-agent");
    // A node with no integer backendNodeId is still walked for its children, but is not kept as a
    // root.
    if (id && (type == kDocumentNode || type == kFragmentNode) && !browsers_own) {
      roots.push_back({*id, frame});
    }
    // Nothing under a user-agent shadow root is walked, so no root inside it is kept.
    if (browsers_own) {
      continue;
    }
    // Children and shadow roots lie in the same view as their node, so they carry the current
    // frame element along.
    for (const std::string_view key : {"children", "shadowRoots"}) {
      if (const Json* list = json_map_get(*node, key); list != nullptr && list->is_array()) {
        for (const Json& child : *list) {
          pending.emplace_back(&child, frame);
        }
      }
    }
    // A frame element's document lies in that element's view, so it is pushed with the element's
    // id as its frame. An inner document whose element has no id is left out with its whole
    // subtree.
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
  // The content quad is eight numbers, clockwise from the box's own top left corner wherever a
  // turn has put it. The first pair is taken as the corner; anything shorter or non-numeric gives
  // nothing.
  if (content == nullptr || !content->is_array() || content->size() < 2 ||
      !(*content)[0].is_number() || !(*content)[1].is_number()) {
    co_return std::nullopt;
  }
  co_return Point{(*content)[0].get<double>(), (*content)[1].get<double>()};
}

}  // namespace

asio::awaitable<bool> read_found_fields(BrowserSystem& system, std::uint16_t port,
                                        const TargetLook& look,
                                        const std::vector<std::int64_t>& nodes, SecretsFor use,
                                        PageSecrets& found, bool& reflected) {
  // A node that went away makes the whole read fail; it is not skipped.
  const std::optional<std::vector<std::string>> own =
      co_await own_objects(system, port, look, nodes);
  if (!own) {
    co_return false;
  }
  const std::vector<std::string>& objects = *own;
  const std::string field_function = node_field_function();
  const std::vector<std::optional<Json>> called =
      co_await call_on_objects(system, port, look.target, objects, field_function, kNoArgument);
  // Answers are paired with nodes by position, so a count that differs would tie a field to the
  // wrong node.
  if (called.size() != nodes.size()) {
    co_return false;
  }
  // A node's entry as node_field_function gives it: a field's, or null for any other node.
  std::vector<std::pair<std::int64_t, const Json*>> secret;
  std::vector<std::string> secret_objects;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // A missing answer, or one that is neither an object nor null, fails the read. Null marks a
    // node that is no field.
    if (!called[i] || !(called[i]->is_object() || called[i]->is_null())) {
      co_return false;
    }
    if (secret_entry(*called[i])) {
      // The pointer refers into called, which lives until the coroutine returns.
      secret.emplace_back(nodes[i], &*called[i]);
      secret_objects.push_back(objects[i]);
    }
  }
  std::vector<std::expected<Json, std::string>> boxes;
  // Only a picture needs veils and boxes. Otherwise boxes stays empty and each secret is kept with
  // its values but no box.
  if (use == SecretsFor::picture) {
    const Json time = static_cast<std::int64_t>(kVeilTime.count());
    const std::string veil = veil_function();
    const std::vector<std::optional<Json>> veiled =
        co_await call_on_objects(system, port, look.target, secret_objects, veil, time);
    // An answer that found a reflection, or could not tell, stops the read. reflected is set only
    // when one answer was sure.
    if (any_reflected(veiled)) {
      reflected = reflection_seen(veiled);
      co_return false;
    }
    // veiled_already stays true only while every read so far found all its fields still
    // transparent from an earlier veil.
    found.veiled_already = found.veiled_already && all_kept(veiled);
    std::vector<DevtoolsCall> asked;
    // The requests follow the order of secret, so boxes[i] belongs to secret[i]. These are the
    // nodeIds the searches gave, so nodeId is used here.
    for (const auto& [node, entry] : secret) {
      asked.push_back({"DOM.getBoxModel", Json{{"nodeId", node}}});
    }
    boxes = co_await system.page_commands(port, look.target, std::move(asked));
  }
  for (std::size_t i = 0; i < secret.size(); ++i) {
    std::optional<PictureBox> box;
    // The bound check keeps a shorter list of answers from being read past.
    if (i < boxes.size()) {
      box = border_bounds(boxes[i]);
    }
    // border_bounds gives the box in the target's view; look.map moves it into the tab's.
    if (box) {
      box = look.map.box(*box);
    }
    keep_secret(*secret[i].second, box, found);
  }
  co_return true;
}

asio::awaitable<bool> read_whole_tree(BrowserSystem& system, std::uint16_t port,
                                      const TargetLook& look, SecretsFor use, PageSecrets& found,
                                      bool& reflected) {
  // Depth -1 reads the whole tree, and pierce takes in shadow roots and frames' documents, which
  // roots_of walks.
  Json document_params{{"depth", -1}, {"pierce", true}};
  auto document = co_await system.page_command(port, look.target, "DOM.getDocument",
                                               std::move(document_params));
  const Json* root = document ? json_map_get(*document, "root") : nullptr;
  if (root == nullptr) {
    co_return false;
  }
  // Each frame element's corner is asked once, however many roots lie in its view.
  std::map<std::int64_t, Point> frame_corners;
  for (const Root& tree : roots_of(*root)) {
    // A root in the target's own view stays at (0, 0).
    Point at;
    if (tree.frame_element) {
      auto known = frame_corners.find(*tree.frame_element);
      if (known == frame_corners.end()) {
        const std::optional<Point> corner =
            co_await content_corner(system, port, look.target, *tree.frame_element);
        if (!corner) {
          // A frame whose corner cannot be told fails the whole read.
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
    // The root is asked for all its fields at once. The answer must be an array, one entry per
    // field.
    const std::vector<std::optional<Json>> listed =
        co_await call_on_objects(system, port, look.target, objects, root_function, kNoArgument);
    if (listed.empty() || !listed.front() || !listed.front()->is_array()) {
      co_return false;
    }
    const Json& fields = *listed.front();
    Json secret = Json::array();
    // secret collects the positions of the secret entries in fields, not the entries themselves.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (secret_entry(fields[i])) {
        secret.push_back(i);
      }
    }
    if (use == SecretsFor::picture && !secret.empty()) {
      // The veil is given how many fields were read and the positions of the secret ones, along
      // with the veil time.
      const Json asked{{"count", fields.size()},
                       {"secret", std::move(secret)},
                       {"time", static_cast<std::int64_t>(kVeilTime.count())}};
      const std::string veil = root_veil_function();
      const std::vector<std::optional<Json>> veiled =
          co_await call_on_objects(system, port, look.target, objects, veil, asked);
      // An empty answer list stops the read too, since any_reflected gives false on an empty list.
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
      // The box is four numbers, [x, y, width, height], in the root's own view. For a frame corner
      // at (100, 50) and a box of [10, 20, 30, 40], the box is (110, 70, 30, 40) before look.map
      // maps it.
      if (given != nullptr && given->is_array() && given->size() == 4 &&
          std::all_of(given->begin(), given->end(), [](const Json& n) { return n.is_number(); })) {
        box = look.map.box(PictureBox{at.x + (*given)[0].get<double>(),
                                      at.y + (*given)[1].get<double>(), (*given)[2].get<double>(),
                                      (*given)[3].get<double>()});
      }
      // A secret whose box is missing or malformed still has its values kept.
      keep_secret(entry, box, found);
    }
  }
  co_return true;
}

}  // namespace nrv::secret_look
