// The copies of secret values that a page shows outside their fields, covered in a picture and
// made transparent for a while as the fields are.

#include "browser/secret_look.hpp"

#include <algorithm>
#include <set>

#include "browser/page_veil.hpp"
#include "browser/secret_scrub.hpp"
#include "nrv/base/text.hpp"
#include "nrv/computer/unicode_text.hpp"

namespace nrv::secret_look {

namespace asio = boost::asio;

namespace {

// Past this many nodes that show a copy of a secret, a picture is not given: the covers would
// hide the page.
constexpr std::size_t kMostCopiesCovered = 500;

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

// Past this many characters an element's text is not put together from its children's: a copy
// split among the children of so long a text goes uncovered.
constexpr std::size_t kLongestJoinedText = 16 * 1024;

// Elements whose text is not drawn as the page's text.
bool undrawn_element(std::string_view name) {
  return name == "script" || name == "style" || name == "noscript" || name == "template" ||
         name == "head" || name == "title";
}

// An element of a kind that draws none of its attributes itself, and the attributes of it that
// hold a copy of a secret.
struct AttributeHolder {
  std::int64_t node = 0;
  std::vector<std::string> attributes;
};

// The names, lower-cased, of the attributes of a node read from the tree whose values hold a
// copy of a secret value.
std::vector<std::string> copy_attributes(const Json& node, const std::vector<std::string>& values) {
  std::vector<std::string> held;
  const Json* attributes = json_map_get(node, "attributes");
  if (attributes == nullptr || !attributes->is_array()) {
    return held;
  }
  // The tree gives attributes as names and values in turn.
  for (std::size_t i = 0; i + 1 < attributes->size(); i += 2) {
    const Json& attribute = (*attributes)[i];
    const Json& value = (*attributes)[i + 1];
    if (attribute.is_string() && value.is_string() &&
        shows_secret(value.get_ref<const std::string&>(), values)) {
      held.push_back(ascii_lower(attribute.get_ref<const std::string&>()));
    }
  }
  return held;
}

// Whether an answer of drawn_attributes_function says that the element draws a copy: one of
// `held` is among the attributes its pseudo-elements draw, or what they draw shows a copy.
bool draws_copy(const Json& answer, const std::vector<std::string>& held,
                const std::vector<std::string>& values) {
  const Json* attributes = json_map_get(answer, "attributes");
  const Json* texts = json_map_get(answer, "texts");
  if (attributes == nullptr || !attributes->is_array() || texts == nullptr || !texts->is_array()) {
    return true;  // an answer that says nothing clear is taken to draw it
  }
  for (const Json& attribute : *attributes) {
    if (attribute.is_string() &&
        std::find(held.begin(), held.end(), ascii_lower(attribute.get_ref<const std::string&>())) !=
            held.end()) {
      return true;
    }
  }
  return std::any_of(texts->begin(), texts->end(), [&](const Json& text) {
    return text.is_string() && shows_secret(text.get_ref<const std::string&>(), values);
  });
}

// The elements among `holders` that draw one of their attributes that hold a copy, through a
// pseudo-element's `content: attr(...)`: they show the copy as a text would. An attribute that
// nothing draws shows nothing, and its element is left alone. None when an element could not be
// asked (it went away meanwhile).
asio::awaitable<std::optional<std::vector<std::int64_t>>> drawing_copies(
    BrowserSystem& system, std::uint16_t port, const TargetLook& look,
    const std::vector<AttributeHolder>& holders, const std::vector<std::string>& values) {
  std::vector<std::int64_t> drawing;
  if (holders.empty()) {
    co_return drawing;
  }
  if (holders.size() > kMostCopiesCovered) {
    co_return std::nullopt;
  }
  std::vector<std::int64_t> nodes;
  for (const AttributeHolder& holder : holders) {
    nodes.push_back(holder.node);
  }
  const std::optional<std::vector<std::string>> own =
      co_await own_objects(system, port, look, nodes);
  if (!own) {
    co_return std::nullopt;
  }
  const std::string drawn = drawn_attributes_function();
  const std::vector<std::optional<Json>> answers =
      co_await call_on_objects(system, port, look.target, *own, drawn, kNoArgument);
  if (answers.size() != holders.size()) {
    co_return std::nullopt;
  }
  for (std::size_t i = 0; i < holders.size(); ++i) {
    if (!answers[i] || draws_copy(*answers[i], holders[i].attributes, values)) {
      drawing.push_back(holders[i].node);
    }
  }
  co_return drawing;
}

}  // namespace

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
  std::vector<AttributeHolder> holders;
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
    const std::optional<std::int64_t> id = integer_member(node, "nodeId");
    if (name == "input" || name == "textarea" || name == "img") {
      const Json* attributes = json_map_get(node, "attributes");
      if (attributes != nullptr && attributes->is_array()) {
        for (const Json& attribute : *attributes) {
          attribute_shows =
              attribute_shows || (attribute.is_string() &&
                                  shows_secret(attribute.get_ref<const std::string&>(), values));
        }
      }
    } else if (type == kElementNode && id && !undrawn_element(name)) {
      if (std::vector<std::string> held = copy_attributes(node, values); !held.empty()) {
        holders.push_back({*id, std::move(held)});
      }
    }
    const bool covered = text_copies > child_copies || (attribute_shows && child_copies == 0);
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
  const std::optional<std::vector<std::int64_t>> drawing =
      co_await drawing_copies(system, port, look, holders, values);
  if (!drawing) {
    co_return false;
  }
  nodes.insert(nodes.end(), drawing->begin(), drawing->end());
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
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

}  // namespace nrv::secret_look
