// Where another site's frame shows in the tab.

#include "browser/secret_look.hpp"

#include "browser/page_veil.hpp"

namespace nrv::secret_look {

namespace asio = boost::asio;

// Maps a frame's own pixels onto the holder's view. It reads the content box of the frame's owner
// element in the holder's target and the frame's innerWidth and innerHeight, then passes the box
// corners through holder.map. Any failed step yields nothing. `reflected` is written only when a
// reflection answer is found.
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
  // `worlds` must not be empty, since front() on an empty vector is undefined. The frame's own
  // world is the first one.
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
  // DevTools quads list their corners clockwise from top-left, so 1 is top-right and 3 is
  // bottom-left.
  std::array<Point, 4> shown;
  for (std::size_t i = 0; i < 4; ++i) {
    shown[i] = holder.map.at((*quad)[i].x, (*quad)[i].y);
  }
  ViewMap map;
  map.origin = shown[0];
  // Each axis is the shown distance per frame pixel. For example, a 400-wide frame whose top edge
  // spans 200 shown pixels gives across.x = 0.5.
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
  // When a reflection of the frame element is found, the map is withheld and `reflected` records
  // what reflection_seen reports.
  if (any_reflected(answers)) {
    reflected = reflection_seen(answers);
    co_return std::nullopt;
  }
  co_return map;
}

}  // namespace nrv::secret_look
