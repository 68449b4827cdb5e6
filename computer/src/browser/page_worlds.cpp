#include "browser/page_worlds.hpp"

#include <utility>

#include "nrv/computer/browser_page.hpp"

namespace nrv {

namespace asio = boost::asio;

namespace {

// The name of the program's world; the browser keeps one world of a name per frame, so every
// look of the program's finds the one it made before.
constexpr std::string_view kWorldName = "nrv-own-look";

// The frame ids of a frame tree (Page.getFrameTree's "frameTree"), each frame before those it
// holds; walked without recursion.
std::vector<std::string> frame_ids(const Json& tree) {
  std::vector<std::string> ids;
  std::vector<const Json*> pending{&tree};
  while (!pending.empty()) {
    const Json* node = pending.back();
    pending.pop_back();
    if (!node->is_object()) {
      continue;
    }
    const Json* frame = json_map_get(*node, "frame");
    if (std::optional<std::string> id =
            frame != nullptr ? json_map_get_str(*frame, "id") : std::nullopt) {
      ids.push_back(std::move(*id));
    }
    if (const Json* children = json_map_get(*node, "childFrames");
        children != nullptr && children->is_array()) {
      for (auto child = children->rbegin(); child != children->rend(); ++child) {
        pending.push_back(&*child);
      }
    }
  }
  return ids;
}

}  // namespace

asio::awaitable<std::optional<std::vector<FrameWorld>>> own_worlds(BrowserSystem& system,
                                                                   std::uint16_t port,
                                                                   const std::string& target) {
  auto tree = co_await system.page_command(port, target, "Page.getFrameTree", Json::object());
  const Json* root = tree ? json_map_get(*tree, "frameTree") : nullptr;
  if (root == nullptr) {
    co_return std::nullopt;
  }
  const std::vector<std::string> ids = frame_ids(*root);
  std::vector<DevtoolsCall> made;
  for (const std::string& id : ids) {
    made.push_back({"Page.createIsolatedWorld",
                    Json{{"frameId", id}, {"worldName", std::string(kWorldName)}}});
  }
  const std::vector<std::expected<Json, std::string>> answers =
      co_await system.page_commands(port, target, std::move(made));
  std::vector<FrameWorld> worlds;
  for (std::size_t i = 0; i < ids.size() && i < answers.size(); ++i) {
    const Json* context = answers[i] ? json_map_get(*answers[i], "executionContextId") : nullptr;
    if (context != nullptr && context->is_number_integer()) {
      worlds.push_back({ids[i], context->get<std::int64_t>()});
    } else if (i == 0) {
      // Without the target's own frame nothing of it can be looked at.
      co_return std::nullopt;
    }
    // A frame that went away meanwhile holds nothing to look at; what else could not be reached
    // shows as a node that no world holds.
  }
  if (worlds.empty()) {
    co_return std::nullopt;
  }
  co_return worlds;
}

asio::awaitable<std::vector<std::optional<std::string>>> resolve_in_worlds(
    BrowserSystem& system, std::uint16_t port, const std::string& target,
    std::vector<Json> resolves, const std::vector<FrameWorld>& worlds, std::string_view group) {
  std::vector<std::optional<std::string>> objects(resolves.size());
  // A node resolves only in a world of its own frame: each is tried in the target's own frame's
  // world first, where nearly all lie, and those left in the next world, and so on.
  std::vector<std::size_t> left(resolves.size());
  for (std::size_t i = 0; i < left.size(); ++i) {
    left[i] = i;
  }
  for (const FrameWorld& world : worlds) {
    if (left.empty()) {
      break;
    }
    std::vector<DevtoolsCall> calls;
    for (const std::size_t i : left) {
      Json params = resolves[i];
      params["executionContextId"] = world.context;
      params["objectGroup"] = std::string(group);
      calls.push_back({"DOM.resolveNode", std::move(params)});
    }
    const std::vector<std::expected<Json, std::string>> answers =
        co_await system.page_commands(port, target, std::move(calls));
    std::vector<std::size_t> still;
    for (std::size_t k = 0; k < left.size(); ++k) {
      const Json* object =
          k < answers.size() && answers[k] ? json_map_get(*answers[k], "object") : nullptr;
      std::optional<std::string> id =
          object != nullptr ? json_map_get_str(*object, "objectId") : std::nullopt;
      if (id) {
        objects[left[k]] = std::move(id);
      } else {
        still.push_back(left[k]);
      }
    }
    left = std::move(still);
  }
  co_return objects;
}

asio::awaitable<std::vector<std::optional<Json>>> call_on_objects(
    BrowserSystem& system, std::uint16_t port, const std::string& target,
    const std::vector<std::string>& objects, const std::string& function, const Json& argument) {
  std::vector<DevtoolsCall> calls;
  for (const std::string& object : objects) {
    Json params{{"functionDeclaration", function}, {"objectId", object}, {"returnByValue", true}};
    if (!argument.is_null()) {
      params["arguments"] = Json::array({Json{{"value", argument}}});
    }
    calls.push_back({"Runtime.callFunctionOn", std::move(params)});
  }
  const std::vector<std::expected<Json, std::string>> answers =
      co_await system.page_commands(port, target, std::move(calls));
  std::vector<std::optional<Json>> values;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    values.push_back(i < answers.size() ? evaluated_value(answers[i]) : std::nullopt);
  }
  co_return values;
}

asio::awaitable<std::vector<std::optional<Json>>> evaluate_in_worlds(
    BrowserSystem& system, std::uint16_t port, const std::string& target,
    const std::vector<FrameWorld>& worlds, const std::string& expression) {
  std::vector<DevtoolsCall> calls;
  for (const FrameWorld& world : worlds) {
    calls.push_back({"Runtime.evaluate", Json{{"expression", expression},
                                              {"contextId", world.context},
                                              {"returnByValue", true},
                                              {"awaitPromise", true}}});
  }
  const std::vector<std::expected<Json, std::string>> answers =
      co_await system.page_commands(port, target, std::move(calls));
  std::vector<std::optional<Json>> values;
  for (std::size_t i = 0; i < worlds.size(); ++i) {
    values.push_back(i < answers.size() ? evaluated_value(answers[i]) : std::nullopt);
  }
  co_return values;
}

}  // namespace nrv
