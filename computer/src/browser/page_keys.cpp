/*
 * Finds what a key pressed in a tab would meet: where the focus lies, whether that is a control,
 * what Enter would submit with a form, and, if asked, whether the focused chain or the window has
 * key handlers. look creates an isolated world in the top frame and runs kKeyFactsScript there
 * first, because the script stores __nrvKeys in that world, and accessible_name and chain_listens
 * later read it back through the same context id. page_key_facts wraps look and always releases
 * the object group afterwards. is_control_role and is_move_only_key are pure checks on a role or a
 * key combination and send no commands.
 */
#include "nrv/computer/page_keys.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "nrv/base/text.hpp"
#include "nrv/computer/browser_page.hpp"
#include "nrv/computer/browser_system.hpp"
#include "nrv/computer/shortcuts.hpp"
#include "nrv/computer/unicode_text.hpp"

namespace nrv {

namespace asio = boost::asio;

namespace {

// The program's own script world in the page: the page's scripts neither see it nor change what
// its scripts call.
constexpr std::string_view kWorldName = "nrv-keys";
// Released together when the look is over: the page keeps nothing of it.
constexpr std::string_view kObjectGroup = "nrv-keys";

// In the program's own world: where the focus lies (through open shadow roots and frames of the
// page's own site), whether that is on a control, and what Enter there would send with its form
// (the HTML rules of implicit submission: a text field sends through the form's first submit
// button and not at all when that one is disabled, or without a button when it is the form's
// only text field; a check box or radio through the first enabled submit button, as Chromium
// does). The element chain the key's events pass and the element that names the submission are
// kept in the world for the calls that follow.
constexpr std::string_view kKeyFactsScript = R"JS((() => {
  const textLike = ['text', 'search', 'url', 'tel', 'email', 'password', 'date', 'month', 'week',
    'time', 'datetime-local', 'number'];
  const roles = ['button', 'link', 'checkbox', 'radio', 'switch', 'tab', 'menuitem',
    'menuitemcheckbox', 'menuitemradio', 'option', 'treeitem', 'textbox', 'searchbox', 'combobox',
    'spinbutton', 'slider', 'listbox', 'gridcell', 'scrollbar'];
  const attribute = (e, name) => Element.prototype.getAttribute.call(e, name);
  let doc = document;
  let el = doc.activeElement;
  let inFrame = false;
  for (let i = 0; i < 32 && el; i++) {
    if (el.shadowRoot && el.shadowRoot.activeElement) {
      el = el.shadowRoot.activeElement;
      continue;
    }
    if (['iframe', 'frame', 'object', 'embed'].includes(el.localName)) {
      inFrame = true;
      let inner = null;
      try { inner = el.contentDocument; } catch (e) { inner = null; }
      if (!inner || !inner.activeElement) break;
      doc = inner;
      el = inner.activeElement;
      continue;
    }
    break;
  }
  const interactive = (e) => {
    const role = (attribute(e, 'role') || '').trim().toLowerCase().split(/\s+/)[0];
    if (role) return roles.includes(role);
    if (e.isContentEditable) return true;
    const tag = e.localName;
    if (['input', 'textarea', 'select', 'button', 'summary'].includes(tag)) return true;
    if ((tag === 'a' || tag === 'area') && e.hasAttribute('href')) return true;
    return (tag === 'audio' || tag === 'video') && e.hasAttribute('controls');
  };
  const onPage = inFrame || !el || el === doc.body || el === doc.documentElement ||
    !interactive(el);
  const chain = [];
  for (let n = el; n; n = n.parentNode || (n instanceof ShadowRoot ? n.host : null)) {
    chain.push(n);
  }
  if (!chain.includes(doc)) chain.push(doc);
  const text = (t) => (t || '').replace(/\s+/g, ' ').trim();
  let submits = null;
  let named = null;
  const type = el && el.localName === 'input' ? el.type : '';
  const form = type && !['button', 'submit', 'reset', 'image', 'hidden', 'file'].includes(type) ?
    el.form : null;
  if (form) {
    const trigger = textLike.includes(type);
    const root = Node.prototype.getRootNode.call(form);
    const owned = [...root.querySelectorAll('button, input')].filter((c) => c.form === form);
    const buttons = owned.filter((c) => c.localName === 'button' ? c.type === 'submit' :
      ['submit', 'image'].includes(c.type));
    const button = trigger ? buttons[0] : buttons.find((c) => !c.matches(':disabled'));
    if (button) {
      if (!button.matches(':disabled')) {
        named = button;
        const own = button.localName === 'button' ? button.textContent :
          (button.value || button.alt || 'Submit');
        submits = {byButton: true, name: text(attribute(button, 'aria-label') || own)};
      }
    } else if (trigger &&
               owned.filter((c) => c.localName === 'input' && textLike.includes(c.type))
                 .length === 1) {
      named = form;
      let action = doc.URL;
      try { action = new URL(attribute(form, 'action') || doc.URL, doc.baseURI).href; } catch (e) {}
      submits = {byButton: false, action,
        name: text(attribute(form, 'aria-label') || attribute(form, 'title'))};
    }
  }
  globalThis.__nrvKeys = {chain, named};
  return {onPage, inFrame, submits};
})())JS";

// A listener of any of these types, on any object of the chain or on the window, is enough for
// chain_listens to report true.
constexpr std::array<std::string_view, 3> kKeyEvents{"keydown", "keypress", "keyup"};

// Gives nothing when the call failed, the member is missing or it carries no objectId. A primitive
// or null result of Runtime.evaluate with returnByValue false has no objectId, so a null
// __nrvKeys.named ends here as nothing.
std::optional<std::string> object_id_in(const std::expected<Json, std::string>& answer,
                                        std::string_view member) {
  const Json* object = answer ? json_map_get(*answer, member) : nullptr;
  return object != nullptr ? json_map_get_str(*object, "objectId") : std::nullopt;
}

// The backendNodeId is what the DOM and Accessibility calls take to name a node apart from any
// script world; only an integer id counts.
std::optional<std::int64_t> backend_node_of(const std::expected<Json, std::string>& described) {
  const Json* node = described ? json_map_get(*described, "node") : nullptr;
  const Json* id = node != nullptr ? json_map_get(*node, "backendNodeId") : nullptr;
  return id != nullptr && id->is_number_integer() ? std::optional(id->get<std::int64_t>())
                                                  : std::nullopt;
}

// An object of the program's world, by the expression that gives it there.
asio::awaitable<std::optional<std::string>> world_object(BrowserSystem& system, std::uint16_t port,
                                                         const std::string& target,
                                                         std::int64_t context,
                                                         const std::string& expression) {
  // The contextId keeps the evaluation in the program's world, where __nrvKeys lives. The object
  // group lets page_key_facts release whatever this call holds.
  Json params{{"expression", expression},
              {"contextId", context},
              {"objectGroup", kObjectGroup},
              {"returnByValue", false}};
  auto answer = co_await system.page_command(port, target, "Runtime.evaluate", std::move(params));
  // An exception here covers reading __nrvKeys before kKeyFactsScript has run in this context:
  // undefined.named throws.
  if (!answer || json_map_get(*answer, "exceptionDetails") != nullptr) {
    co_return std::nullopt;
  }
  co_return object_id_in(answer, "result");
}

// The browser's own accessible name of the element the script kept to name the submission.
asio::awaitable<std::optional<std::string>> accessible_name(BrowserSystem& system,
                                                            std::uint16_t port,
                                                            const std::string& target,
                                                            std::int64_t context) {
  // The element the script chose to name the submission: the submit button, or the form itself
  // when it submits without one.
  const std::string expression = "globalThis.__nrvKeys.named";
  const std::optional<std::string> named =
      co_await world_object(system, port, target, context, expression);
  if (!named) {
    co_return std::nullopt;
  }
  Json describe_params{{"objectId", *named}};
  // describeNode turns the world's object into a backend node id, which getPartialAXTree takes.
  auto described =
      co_await system.page_command(port, target, "DOM.describeNode", std::move(describe_params));
  const std::optional<std::int64_t> node = backend_node_of(described);
  if (!node) {
    co_return std::nullopt;
  }
  // fetchRelatives false asks for the node alone, so the first entry of nodes is the element's own
  // node.
  Json tree_params{{"backendNodeId", *node}, {"fetchRelatives", false}};
  auto tree = co_await system.page_command(port, target, "Accessibility.getPartialAXTree",
                                           std::move(tree_params));
  const Json* nodes = tree ? json_map_get(*tree, "nodes") : nullptr;
  if (nodes == nullptr || !nodes->is_array() || nodes->empty()) {
    co_return std::nullopt;
  }
  // A node without a string name value gives nothing, and look then keeps the text the script
  // found.
  const Json* name = json_map_get((*nodes)[0], "name");
  const Json* value = name != nullptr ? json_map_get(*name, "value") : nullptr;
  if (value == nullptr || !value->is_string()) {
    co_return std::nullopt;
  }
  // The name is trimmed. An empty result is passed on, and look ignores it in favour of the
  // script's text.
  co_return std::string(trim_unicode(value->get_ref<const std::string&>()));
}

// Whether any element of the kept chain, or the page's window, has a key handler; nothing when
// they could not all be listed. The handlers are listed on the page's own objects for the
// chain's nodes: the browser lists a handler only with objects of the world that added it.
asio::awaitable<std::optional<bool>> chain_listens(BrowserSystem& system, std::uint16_t port,
                                                   const std::string& target,
                                                   std::int64_t context) {
  const std::string expression = "globalThis.__nrvKeys.chain";
  // The chain runs from the focused element up through parents and shadow hosts and always ends
  // with the document.
  const std::optional<std::string> chain =
      co_await world_object(system, port, target, context, expression);
  if (!chain) {
    co_return std::nullopt;
  }
  Json properties_params{{"objectId", *chain}, {"ownProperties", true}};
  auto properties = co_await system.page_command(port, target, "Runtime.getProperties",
                                                 std::move(properties_params));
  const Json* items = properties ? json_map_get(*properties, "result") : nullptr;
  if (items == nullptr || !items->is_array()) {
    co_return std::nullopt;
  }
  // Only the array's index properties are nodes. Any one without an objectId makes the whole
  // answer nothing, so a partial listing never passes for "no handlers".
  std::vector<DevtoolsCall> describe;
  for (const Json& item : *items) {
    const std::optional<std::string> name = json_map_get_str(item, "name");
    if (!name || name->empty() ||
        !std::all_of(name->begin(), name->end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;  // the array's length and the like
    }
    const Json* value = json_map_get(item, "value");
    const std::optional<std::string> id =
        value != nullptr ? json_map_get_str(*value, "objectId") : std::nullopt;
    if (!id) {
      co_return std::nullopt;
    }
    describe.push_back({"DOM.describeNode", Json{{"objectId", *id}}});
  }
  // An empty list would leave only the window to ask, so the answer is not trusted.
  if (describe.empty()) {
    co_return std::nullopt;
  }
  // Describing each node in the program's world and then resolving it by backend id, with no
  // context, is what gives the page's own object for it, whose handlers the browser lists.
  const auto described = co_await system.page_commands(port, target, std::move(describe));
  std::vector<DevtoolsCall> resolve;
  for (const auto& answer : described) {
    const std::optional<std::int64_t> node = backend_node_of(answer);
    if (!node) {
      co_return std::nullopt;
    }
    // Each resolved object joins the group, so page_key_facts releases it with the rest.
    resolve.push_back(
        {"DOM.resolveNode", Json{{"backendNodeId", *node}, {"objectGroup", kObjectGroup}}});
  }
  // The window of the page's own world: a name no script can take over.
  resolve.push_back(
      {"Runtime.evaluate",
       Json{{"expression", "window"}, {"objectGroup", kObjectGroup}, {"returnByValue", false}}});
  // Resolving runs as one batch. The answers are expected in the order the calls were given, with
  // the window's evaluation last.
  const auto resolved = co_await system.page_commands(port, target, std::move(resolve));
  std::vector<DevtoolsCall> list;
  // The answers of DOM.resolveNode hold the object under "object", while the last one, the
  // window's Runtime.evaluate, holds it under "result". For a chain of three nodes, indexes 0 to 2
  // read "object" and index 3 reads "result".
  for (std::size_t i = 0; i < resolved.size(); ++i) {
    const std::optional<std::string> id =
        object_id_in(resolved[i], i + 1 < resolved.size() ? "object" : "result");
    if (!id) {
      co_return std::nullopt;
    }
    list.push_back({"DOMDebugger.getEventListeners", Json{{"objectId", *id}}});
  }
  const auto listed = co_await system.page_commands(port, target, std::move(list));
  // The handler types are checked across every object. A malformed answer still makes the result
  // nothing, even after a key handler has been found.
  bool listens = false;
  for (const auto& answer : listed) {
    const Json* listeners = answer ? json_map_get(*answer, "listeners") : nullptr;
    if (listeners == nullptr || !listeners->is_array()) {
      co_return std::nullopt;
    }
    for (const Json& listener : *listeners) {
      const std::optional<std::string> type = json_map_get_str(listener, "type");
      listens = listens || (type && std::find(kKeyEvents.begin(), kKeyEvents.end(), *type) !=
                                        kKeyEvents.end());
    }
  }
  co_return listens;
}

asio::awaitable<std::optional<PageKeyFacts>> look(BrowserSystem& system, std::uint16_t port,
                                                  const std::string& target, bool listeners) {
  // The world is made only in the main frame. The script itself follows the focus from there into
  // frames whose documents it can reach.
  auto tree = co_await system.page_command(port, target, "Page.getFrameTree", Json::object());
  const Json* frame_tree = tree ? json_map_get(*tree, "frameTree") : nullptr;
  const Json* frame = frame_tree != nullptr ? json_map_get(*frame_tree, "frame") : nullptr;
  const std::optional<std::string> frame_id =
      frame != nullptr ? json_map_get_str(*frame, "id") : std::nullopt;
  if (!frame_id) {
    co_return std::nullopt;
  }
  Json world_params{
      {"frameId", *frame_id}, {"worldName", kWorldName}, {"grantUniveralAccess", false}};
  auto world = co_await system.page_command(port, target, "Page.createIsolatedWorld",
                                            std::move(world_params));
  // Every later evaluation in this look passes this context id, so all of it runs in the one world
  // the script filled.
  const Json* context_id = world ? json_map_get(*world, "executionContextId") : nullptr;
  if (context_id == nullptr || !context_id->is_number_integer()) {
    co_return std::nullopt;
  }
  const std::int64_t context = context_id->get<std::int64_t>();
  // By value, the answer holds only onPage, inFrame and submits as plain JSON. The chain and the
  // named element stay behind in the world's globalThis.
  Json params{{"expression", std::string(kKeyFactsScript)},
              {"contextId", context},
              {"returnByValue", true}};
  auto evaluated =
      co_await system.page_command(port, target, "Runtime.evaluate", std::move(params));
  const Json* result = evaluated ? json_map_get(*evaluated, "result") : nullptr;
  const Json* value = result != nullptr ? json_map_get(*result, "value") : nullptr;
  if (value == nullptr || !value->is_object() ||
      json_map_get(*evaluated, "exceptionDetails") != nullptr) {
    co_return std::nullopt;
  }
  PageKeyFacts facts;
  const Json* on_page = json_map_get(*value, "onPage");
  const Json* in_frame = json_map_get(*value, "inFrame");
  // A missing or non-boolean onPage counts as on the page. Likewise a missing or non-boolean
  // inFrame counts as framed, which then skips the listener look.
  facts.focus_on_page = on_page == nullptr || !on_page->is_boolean() || on_page->get<bool>();
  const bool framed = in_frame == nullptr || !in_frame->is_boolean() || in_frame->get<bool>();
  if (const Json* submits = json_map_get(*value, "submits");
      submits != nullptr && submits->is_object()) {
    FormSubmission submission;
    const Json* by_button = json_map_get(*submits, "byButton");
    // byButton is true only when it is the boolean true; anything else is read as a submission
    // without a button.
    submission.by_button =
        by_button != nullptr && by_button->is_boolean() && by_button->get<bool>();
    const Json* name = json_map_get(*submits, "name");
    submission.name = name != nullptr && name->is_string() ? name->get<std::string>() : "";
    // The script gives an action only for a submission without a button, which goes to the form's
    // resolved action address.
    if (!submission.by_button) {
      const Json* action = json_map_get(*submits, "action");
      submission.action =
          action != nullptr && action->is_string() ? action->get<std::string>() : std::string();
    }
    // The browser's accessible name replaces the script's aria-label or text whenever it is found
    // and not empty. When the lookup fails, the script's name stays.
    const std::optional<std::string> own = co_await accessible_name(system, port, target, context);
    if (own && !own->empty()) {
      submission.name = *own;
    }
    facts.submits = std::move(submission);
  }
  // Handlers are looked for only when the caller asks and the focus is on the page itself, outside
  // any frame. Otherwise listens keeps the value PageKeyFacts gives it.
  if (listeners && facts.focus_on_page && !framed) {
    facts.listens = co_await chain_listens(system, port, target, context);
  }
  co_return facts;
}

}  // namespace

bool is_control_role(std::string_view role) {
  // The role is trimmed and lowercased first, so " Button " matches "button". Any role outside
  // this list, a custom one included, is not a control.
  static constexpr std::array<std::string_view, 20> kControls{
      "button",           "link",         "checkbox", "radio",    "switch",    "tab",
      "menuitem",         "option",       "treeitem", "textbox",  "searchbox", "combobox",
      "slider",           "spinbutton",   "listbox",  "gridcell", "summary",   "scrollbar",
      "menuitemcheckbox", "menuitemradio"};
  const std::string lower = ascii_lower(trim_unicode(role));
  return std::find(kControls.begin(), kControls.end(), lower) != kControls.end();
}

bool is_move_only_key(std::string_view key) {
  // Combos are compared part by part as key_combo_parts gives them, and the last part is the key
  // itself.
  const std::vector<std::string> parts = key_combo_parts(key);
  const std::string& last = parts.back();
  // Shift+Tab is the only combination with a modifier that counts as a move. "ctrl+tab", for
  // instance, falls to the size check below and gives false.
  if (parts.size() == 2 && parts[0] == "shift" && last == "tab") {
    return true;
  }
  if (parts.size() != 1) {
    return false;
  }
  static constexpr std::array<std::string_view, 15> kMoves{
      "up",     "down",     "left", "right", "arrowup", "arrowdown", "arrowleft", "arrowright",
      "pageup", "pagedown", "home", "end",   "tab",     "escape",    "esc"};
  // Function keys F1 to F24 count as moves. "f5" gives 5 and true, "f25" gives false, "f0" gives
  // false, and "fx" fails the digit test and, matching no entry of kMoves, gives false.
  if (last.size() >= 2 && last.size() <= 3 && last[0] == 'f' &&
      std::all_of(last.begin() + 1, last.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    const int number = std::stoi(last.substr(1));
    return number >= 1 && number <= 24;
  }
  return std::find(kMoves.begin(), kMoves.end(), last) != kMoves.end();
}

asio::awaitable<std::optional<PageKeyFacts>> page_key_facts(BrowserSystem& system,
                                                            std::uint16_t port,
                                                            const std::string& target_id,
                                                            bool listeners) {
  // The release follows whether look succeeded or not, so the group's objects are let go on every
  // path. Its own answer is ignored.
  std::optional<PageKeyFacts> facts = co_await look(system, port, target_id, listeners);
  Json release{{"objectGroup", kObjectGroup}};
  (void)co_await system.page_command(port, target_id, "Runtime.releaseObjectGroup",
                                     std::move(release));
  co_return facts;
}

}  // namespace nrv
