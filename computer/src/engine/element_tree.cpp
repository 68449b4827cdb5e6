/*
 * Turns the helper's JSON tree of a window's controls into indented text lines and fits those
 * lines into a character limit. While rendering, each helper reference is swapped for a short
 * token minted per window read, and the token is recorded in the shared DesktopTables so that
 * lookup_element_ref can map it back later. Two in-place passes mask values before a tree is read:
 * one masks fields judged secret from their role and label, and one masks what saved-secret fills
 * put in. Token minting keeps the tables bounded by dropping the oldest token first.
 */
#include "engine/element_tree.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "engine/control_states.hpp"
#include "nrv/base/js.hpp"
#include "nrv/base/text.hpp"
#include "nrv/computer/element_registry.hpp"
#include "nrv/computer/secret_fields.hpp"

namespace nrv::desktop_detail {

namespace {

// Returns a pointer into the node, valid while the node lives; an absent, non-text or empty member
// all give null, so an empty name counts as no name.
const std::string* non_empty_text(const Json& node, std::string_view key) {
  const Json* value = json_map_get(node, key);
  if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty()) {
    return nullptr;
  }
  return &value->get_ref<const std::string&>();
}

// A "children" member that is not an array is treated as no children, which ends the recursion of
// every walker here.
const Json* children_of(const Json& node) {
  const Json* children = json_map_get(node, "children");
  return children != nullptr && children->is_array() ? children : nullptr;
}

// A control's value as its line shows it: a terminal's end (its prompt and latest output), any
// other value's start.
std::string line_value(const Json* role, const Json& value) {
  // The value is written as text first, so numbers and booleans are cut the same way as strings.
  const std::string text = js_text(value);
  if (role != nullptr && role->is_string() && role->get_ref<const std::string&>() == "terminal") {
    // A terminal keeps its last kMaxTreeValueChars characters: a 500-character terminal text shows
    // its final 200, while any other role shows its first 200.
    return last_chars(text, kMaxTreeValueChars);
  }
  return truncate_chars(text, kMaxTreeValueChars);
}

}  // namespace

// Worked example: snapshot 26 and sequence 3 give "s0000001a:3"; the number is padded to eight hex
// digits.
std::string element_token_text(std::uint32_t snapshot, std::size_t sequence) {
  return fmt::format("s{:08x}:{}", snapshot, sequence);
}

// Walks the tree depth-first. A non-object node, an array included, is skipped along with
// everything under it. The pointers point into `node`, so the tree must outlive the vector.
void collect_ref_nodes(const Json& node, std::vector<const Json*>& nodes) {
  if (!node.is_object()) {
    return;
  }
  if (non_empty_text(node, "ref_id") != nullptr) {
    nodes.push_back(&node);
  }
  if (const Json* children = children_of(node)) {
    for (const Json& child : *children) {
      collect_ref_nodes(child, nodes);
    }
  }
}

// A node with no name, reference or value writes no line, and its children keep the node's depth,
// so wrapper nodes add no indentation.
void render_element_tree(const Json& node, SnapshotMap& snapshot, DesktopTables& tables,
                         std::size_t depth, std::vector<std::string>& lines) {
  if (!node.is_object()) {
    return;
  }
  const std::string* name = non_empty_text(node, "name");
  const std::string* reference = non_empty_text(node, "ref_id");
  const Json* value = json_map_get(node, "value");
  std::size_t child_depth = depth;
  if (name != nullptr || reference != nullptr || value != nullptr) {
    const Json* role = json_map_get(node, "role");
    // The indent is capped: depth 3 gives 6 blanks, and depth 15 gives 24 (12 levels), the same as
    // depth 12.
    std::string line(2 * std::min(depth, kMaxTreeIndentLevels), ' ');
    line += "- ";
    // An absent or null role is shown as "element"; any other role, even a non-text one, is
    // written through js_text.
    line += role != nullptr && !role->is_null() ? js_text(*role) : std::string("element");
    if (name != nullptr) {
      line += " \"";
      line += *name;
      line += '"';
    }
    if (reference != nullptr) {
      // An empty token means the read is listed_only and this reference was not minted before; the
      // line then shows no brackets.
      if (const std::string token = mint_element_token(snapshot, tables, *reference);
          !token.empty()) {
        line += " [";
        line += token;
        line += ']';
      }
    }
    line += seen_states_part(seen_states(node));
    // As a page's read marks its hidden controls: the app lists it, the person does not see it.
    if (const Json* hidden = json_map_get(node, "hidden");
        hidden != nullptr && hidden->is_boolean() && hidden->get<bool>()) {
      line += kHiddenFromPersonMark;
    }
    // Only an empty text value is left off. A number, boolean or other non-text value still gets
    // ": " and its text.
    const bool empty_text =
        value != nullptr && value->is_string() && value->get_ref<const std::string&>().empty();
    if (value != nullptr && !empty_text) {
      line += ": ";
      line += line_value(role, *value);
    }
    lines.push_back(std::move(line));
    // Only a node that wrote a line pushes its children one level deeper.
    child_depth = depth + 1;
  }
  if (const Json* children = children_of(node)) {
    for (const Json& child : *children) {
      render_element_tree(child, snapshot, tables, child_depth, lines);
    }
  }
}

// The first pass counts characters, with one line break between lines; for example, "ab" and "cde"
// total 2 + 3 + 1 = 6. The whole text is returned only when this total fits the limit.
std::string tree_text_within(const std::vector<std::string>& lines, std::size_t limit, bool& cut) {
  cut = false;
  std::size_t total = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    total += count_chars(lines[i]) + (i > 0 ? 1 : 0);
  }
  // A total equal to the limit still counts as fitting and is not cut.
  if (total <= limit) {
    std::string whole;
    whole.reserve(total);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) {
        whole += '\n';
      }
      whole += lines[i];
    }
    return whole;
  }
  cut = true;
  const std::size_t note_chars = count_chars(kTreeCutNote);
  // With a limit no larger than the note, only the note's start is returned: a limit of 10 gives
  // its first 10 characters.
  if (limit <= note_chars) {
    return truncate_chars(kTreeCutNote, limit);
  }
  // Room for the kept lines, each with the line break after it, before the note.
  const std::size_t room = limit - note_chars;
  std::string text;
  std::size_t used = 0;
  for (const std::string& line : lines) {
    // Each kept line costs its characters plus its trailing break. Example: limit 40 and the
    // 33-character note leave room 7; "abc" costs 4, then "defg" would reach 9 and stops the loop,
    // giving "abc\n" plus the note, 37 characters.
    const std::size_t chars = count_chars(line) + 1;
    if (used + chars > room) {
      if (used == 0) {
        // Not even the first line fits: its start, so that the text is never only the note.
        text = truncate_chars(line, room - 1) + '\n';
      }
      break;
    }
    text += line;
    text += '\n';
    used += chars;
  }
  // The note is the final line and has no line break after it.
  text += kTreeCutNote;
  return text;
}

// Recurses into every child, whatever happens to this node's value. The value itself never enters
// the probe, so the test sees only the role, the name as "label" and the description.
void hide_secret_values(Json& node) {
  if (!node.is_object()) {
    return;
  }
  // A null or empty text value is left alone and is not tested.
  auto value = node.find("value");
  if (value != node.end() && !value->is_null() &&
      !(value->is_string() && value->get_ref<const std::string&>().empty())) {
    // Judged as the element's remembered record is, so that a read hides exactly the fields
    // into which typing is refused.
    Json probe = Json::object();
    if (const Json* role = json_map_get(node, "role")) {
      probe["role"] = *role;
    }
    const Json* name = json_map_get(node, "name");
    const Json* description = json_map_get(node, "description");
    if (name != nullptr && !name->is_null()) {
      probe["label"] = js_text(*name);
    }
    if (description != nullptr && !description->is_null()) {
      probe["description"] = js_text(*description);
    }
    // Dropping "value_length" keeps the node from telling how long the masked value was.
    if (is_secret_field(element_record(probe))) {
      *value = std::string(kHiddenSecretValue);
      node.erase("value_length");
    }
  }
  if (auto children = node.find("children"); children != node.end() && children->is_array()) {
    for (Json& child : *children) {
      hide_secret_values(child);
    }
  }
}

// Masking comes from two sources: a node whose ref_id was filled gets its value masked whatever it
// holds, and any value, name or description whose text matches a remembered digest is masked too.
void hide_filled_values(Json& node, const FilledSecrets& filled) {
  if (!node.is_object()) {
    return;
  }
  const Json* reference = json_map_get(node, "ref_id");
  const bool filled_field = reference != nullptr && reference->is_string() &&
                            filled.filled(reference->get_ref<const std::string&>());
  for (const char* key : {"value", "name", "description"}) {
    auto text = node.find(key);
    if (text == node.end() || !text->is_string() || text->get_ref<const std::string&>().empty()) {
      continue;
    }
    // The filled-reference rule covers only "value"; name and description are masked only by a
    // digest match.
    if ((filled_field && std::string_view(key) == "value") ||
        filled.matches(text->get_ref<const std::string&>())) {
      *text = std::string(kHiddenSecretValue);
      if (std::string_view(key) == "value") {
        node.erase("value_length");
      }
    }
  }
  if (auto children = node.find("children"); children != node.end() && children->is_array()) {
    for (Json& child : *children) {
      hide_filled_values(child, filled);
    }
  }
}

// A reference already met in this read returns its earlier token, so it keeps the same token
// within the read. The sequence is the count of tokens so far plus one, so the first token of a
// read ends in ":1".
std::string mint_element_token(SnapshotMap& snapshot, DesktopTables& tables,
                               const std::string& reference) {
  if (auto known = snapshot.tokens.find(reference); known != snapshot.tokens.end()) {
    return known->second;
  }
  if (snapshot.listed_only) {
    return std::string();
  }
  std::string token = element_token_text(snapshot.snapshot, snapshot.tokens.size() + 1);
  snapshot.tokens.emplace(reference, token);
  // When the token text is already in the tables (same snapshot number and sequence), its
  // reference is replaced and it is not queued again, so token_order holds each token once.
  auto [entry, added] = tables.token_refs.insert_or_assign(token, reference);
  (void)entry;
  if (added) {
    tables.token_order.push_back(token);
  }
  // Each mint evicts at most one entry, the front of token_order, once the table holds more than
  // kMaxElementTokens.
  if (tables.token_refs.size() > kMaxElementTokens && !tables.token_order.empty()) {
    tables.token_refs.erase(tables.token_order.front());
    tables.token_order.pop_front();
  }
  return token;
}

// The token is read as text via js_text. An unknown or already evicted token gives nothing, and
// the reference is returned as a copy taken under the lock.
std::optional<std::string> lookup_element_ref(DesktopHelper& helper, const Json& token) {
  const std::string text = js_text(token);
  std::lock_guard lock(helper.tables_mutex);
  auto found = helper.tables.token_refs.find(text);
  if (found == helper.tables.token_refs.end()) {
    return std::nullopt;
  }
  return found->second;
}

}  // namespace nrv::desktop_detail
