// What has the focus, named as the browser's accessibility tree names it, as a click's target is:
// the page's scripts see only a closed shadow root's host and can name an element any way they
// like, the program's own DevTools session on the page reaches the root itself and asks the
// browser for the element's role and name.

#include <string>
#include <utility>

#include "browser/page_step.hpp"
#include "nrv/computer/browser_page.hpp"
#include "nrv/computer/browser_system.hpp"
#include "nrv/computer/secret_fields.hpp"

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

// Where the walk to the focus ended: the focused element's object, or the probe's own answer for
// no focus (null) and a frame of another site ({unknown: true}).
struct FocusFound {
  std::optional<std::string> element;
  Json said;
};

// The element the focus lies on, from the page's own focused element through the shadow roots
// and frames around it; nothing when the session cannot tell.
asio::awaitable<std::optional<FocusFound>> walk(BrowserSystem& system, std::uint16_t port,
                                                const std::string& target) {
  Json first{{"expression", "document.activeElement"}, {"objectGroup", kObjectGroup}};
  auto answer = co_await system.page_command(port, target, "Runtime.evaluate", std::move(first));
  std::optional<std::string> element = object_id_of(answer);
  if (!element) {
    const Json* result = answer ? json_map_get(*answer, "result") : nullptr;
    if (result != nullptr && json_map_get_str(*result, "subtype") == "null") {
      co_return FocusFound{.element = std::nullopt, .said = Json(nullptr)};
    }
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
      // Another site's frame, out of this session's reach.
      co_return FocusFound{.element = std::nullopt, .said = Json{{"unknown", true}}};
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
        co_return FocusFound{.element = std::nullopt, .said = Json(nullptr)};
      }
      break;
    }
    element = next_id;
  }
  co_return FocusFound{.element = element, .said = Json()};
}

// The element's facts as the probe gives them, with its role and name as the accessibility tree
// gives them; nothing when either look fails.
asio::awaitable<std::optional<Json>> named_element(BrowserSystem& system, std::uint16_t port,
                                                   const std::string& target,
                                                   const std::string& element) {
  std::vector<DevtoolsCall> calls;
  calls.push_back(
      {"Runtime.callFunctionOn", Json{{"functionDeclaration", describe_element_function()},
                                      {"objectId", element},
                                      {"returnByValue", true}}});
  calls.push_back(
      {"Accessibility.getPartialAXTree", Json{{"objectId", element}, {"fetchRelatives", false}}});
  const std::vector<std::expected<Json, std::string>> answers =
      co_await system.page_commands(port, target, std::move(calls));
  if (answers.size() != 2) {
    co_return std::nullopt;
  }
  const Json* result = answers[0] ? json_map_get(*answers[0], "result") : nullptr;
  const Json* value = result != nullptr ? json_map_get(*result, "value") : nullptr;
  if (value == nullptr || (!value->is_object() && !value->is_null())) {
    co_return std::nullopt;
  }
  if (value->is_null()) {
    co_return Json(nullptr);  // the document's body or root
  }
  const Json* nodes = answers[1] ? json_map_get(*answers[1], "nodes") : nullptr;
  if (nodes == nullptr || !nodes->is_array() || nodes->empty()) {
    co_return std::nullopt;
  }
  std::optional<AxNaming> naming = ax_naming_of((*nodes)[0]);
  if (!naming) {
    co_return std::nullopt;
  }
  co_return focus_named(*value, *naming);
}

}  // namespace

asio::awaitable<Json> focused_element_named(const BrowserConfig& config,
                                            const BrowserSession& session,
                                            const Json& page_identity, Json probe) {
  if (!probe.is_object()) {
    co_return probe;  // no focus
  }
  if (!config.system || !page_identity.is_array() || page_identity.empty() ||
      !page_identity[0].is_string()) {
    // Nothing of the program's own to ask: the element as the page's scripts name it.
    probe.erase("text");
    co_return probe;
  }
  const Json* unknown = json_map_get(probe, "unknown");
  if (unknown != nullptr && json_map_get(probe, "host") == nullptr) {
    co_return probe;  // another site's frame
  }
  const std::string target = page_identity[0].get<std::string>();
  std::optional<FocusFound> found = co_await walk(*config.system, session.port, target);
  std::optional<Json> named;
  if (found && found->element) {
    named = co_await named_element(*config.system, session.port, target, *found->element);
  } else if (found) {
    named = std::move(found->said);
  }
  Json release{{"objectGroup", kObjectGroup}};
  (void)co_await config.system->page_command(session.port, target, "Runtime.releaseObjectGroup",
                                             std::move(release));
  // Only a look that fails leaves the element unidentified: the person is asked.
  co_return named ? std::move(*named) : Json{{"unknown", true}};
}

}  // namespace nrv
