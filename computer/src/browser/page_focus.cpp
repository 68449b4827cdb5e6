// What has the focus inside a closed shadow root: the page's scripts see only the root's host,
// the program's own DevTools session on the page reaches the root itself.

#include <string>
#include <utility>

#include "browser/page_step.hpp"
#include "nrv/computer/browser_page.hpp"
#include "nrv/computer/browser_system.hpp"

namespace nrv {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kObjectGroup = "nrv-focus";
// Called on a shadow root or a document: the element that has the focus in it, if any.
constexpr std::string_view kActiveElementFunction = "function () { return this.activeElement; }";
// Shadow roots and frames inside one another, as the focus probe goes at most.
constexpr int kMostLevels = 32;

std::optional<std::string> object_id_of(const std::expected<Json, std::string>& answer) {
  const Json* result = answer ? json_map_get(*answer, "result") : nullptr;
  return result != nullptr ? json_map_get_str(*result, "objectId") : std::nullopt;
}

// The element the focus lies on, from the page's own focused element through the shadow roots
// and frames around it; the probe's own answers for no focus (null) and a frame of another
// site ({unknown: true}); nothing when the session cannot tell.
asio::awaitable<std::optional<Json>> walk(BrowserSystem& system, std::uint16_t port,
                                          const std::string& target) {
  Json first{{"expression", "document.activeElement"}, {"objectGroup", kObjectGroup}};
  auto answer = co_await system.page_command(port, target, "Runtime.evaluate", std::move(first));
  std::optional<std::string> element = object_id_of(answer);
  if (!element) {
    co_return std::nullopt;
  }
  for (int level = 0; level < kMostLevels; ++level) {
    Json describe_params{{"objectId", *element}, {"depth", 1}, {"pierce", true}};
    auto described =
        co_await system.page_command(port, target, "DOM.describeNode", std::move(describe_params));
    const Json* node = described ? json_map_get(*described, "node") : nullptr;
    if (node == nullptr) {
      co_return std::nullopt;
    }
    const Json* roots = json_map_get(*node, "shadowRoots");
    const Json* inner = json_map_get(*node, "contentDocument");
    const std::string name = json_map_get_str(*node, "nodeName").value_or("");
    const bool frame = name == "IFRAME" || name == "FRAME" || name == "OBJECT" || name == "EMBED";
    const Json* holder = nullptr;
    if (roots != nullptr && roots->is_array() && !roots->empty()) {
      holder = &(*roots)[0];
    } else if (inner != nullptr && inner->is_object()) {
      holder = inner;
    } else if (frame) {
      co_return Json{{"unknown", true}};  // another site's frame, out of this session's reach
    } else {
      break;  // the focused element itself
    }
    const Json* holder_id = json_map_get(*holder, "backendNodeId");
    if (holder_id == nullptr || !holder_id->is_number_integer()) {
      co_return std::nullopt;
    }
    Json resolve{{"backendNodeId", *holder_id}, {"objectGroup", kObjectGroup}};
    auto resolved =
        co_await system.page_command(port, target, "DOM.resolveNode", std::move(resolve));
    const Json* object = resolved ? json_map_get(*resolved, "object") : nullptr;
    const std::optional<std::string> holder_object =
        object != nullptr ? json_map_get_str(*object, "objectId") : std::nullopt;
    if (!holder_object) {
      co_return std::nullopt;
    }
    Json call{{"functionDeclaration", std::string(kActiveElementFunction)},
              {"objectId", *holder_object},
              {"returnByValue", false},
              {"objectGroup", kObjectGroup}};
    auto next =
        co_await system.page_command(port, target, "Runtime.callFunctionOn", std::move(call));
    const Json* result = next ? json_map_get(*next, "result") : nullptr;
    if (result == nullptr) {
      co_return std::nullopt;
    }
    const std::optional<std::string> next_id = json_map_get_str(*result, "objectId");
    if (!next_id) {
      // No focus inside: a shadow root's host holds it itself; a frame's document has none.
      if (frame) {
        co_return Json(nullptr);
      }
      break;
    }
    element = next_id;
  }
  Json call{{"functionDeclaration", describe_element_function()},
            {"objectId", *element},
            {"returnByValue", true}};
  auto described =
      co_await system.page_command(port, target, "Runtime.callFunctionOn", std::move(call));
  const Json* result = described ? json_map_get(*described, "result") : nullptr;
  const Json* value = result != nullptr ? json_map_get(*result, "value") : nullptr;
  if (value == nullptr || (!value->is_object() && !value->is_null())) {
    co_return std::nullopt;
  }
  co_return *value;
}

}  // namespace

asio::awaitable<Json> focus_behind_host(const BrowserConfig& config, const BrowserSession& session,
                                        const Json& page_identity, Json probe) {
  const Json* host = probe.is_object() ? json_map_get(probe, "host") : nullptr;
  if (host == nullptr || !page_identity.is_array() || page_identity.empty() ||
      !page_identity[0].is_string()) {
    co_return probe;
  }
  const std::string target = page_identity[0].get<std::string>();
  std::optional<Json> found = co_await walk(*config.system, session.port, target);
  Json release{{"objectGroup", kObjectGroup}};
  (void)co_await config.system->page_command(session.port, target, "Runtime.releaseObjectGroup",
                                             std::move(release));
  // When the session cannot tell, the element stays unknown: the person is asked.
  co_return found ? std::move(*found) : probe;
}

}  // namespace nrv
