#include "accessible_tree.hpp"
#include "roles.hpp"

namespace nrv::desktop {

std::optional<int> ref_tier(const RefCandidate& element) {
  const std::string_view role = element.role;
  const bool named = !element.name.empty();
  if (element.hidden || (!element.typed_into && !role_gets_ref(role, named))) {
    return std::nullopt;
  }
  // An unnamed, empty menu or list (a web page's unused popups) offers nothing to act on.
  if (!named && !element.has_children && (role == "menu" || role == "listbox" || role == "tree")) {
    return std::nullopt;
  }
  const bool actable = element.typed_into || role_is_actable(role);
  // GTK 4 names a button by its label twice over ("7 7"): a label inside it still only repeats
  // it.
  if (!actable && element.named_ancestor != nullptr &&
      element.named_ancestor->find(element.name) != std::string::npos) {
    return std::nullopt;
  }
  return element.unseen ? 2 : actable ? 0 : 1;
}

Json tree_json(const ElementNode& node) {
  Json out = Json::object();
  out["role"] = node.role;
  out["name"] = node.name;
  out["description"] = node.description;
  // Only an element that holds a value carries the key: the engine writes any value it finds,
  // null included, beside the element's name.
  if (node.value) {
    out["value"] = *node.value;
  }
  if (node.value_length) {
    out["value_length"] = *node.value_length;
  }
  out["states"] = node.states;
  out["available_actions"] = node.actions;
  if (!node.ref_id.empty()) {
    out["ref_id"] = node.ref_id;
  }
  if (node.hidden) {
    out["hidden"] = true;
  }
  if (node.dialog) {
    out["dialog"] = *node.dialog;
  }
  Json children = Json::array();
  for (const auto& child : node.children) {
    children.push_back(tree_json(child));
  }
  out["children"] = std::move(children);
  return out;
}

Json match_json(const ElementNode& node) {
  Json out = Json::object();
  out["role"] = node.role;
  out["name"] = node.name;
  out["description"] = node.description;
  out["ref_id"] = node.ref_id;
  const auto type = field_type_of(node.role);
  out["type"] = type.empty() ? Json(nullptr) : Json(std::string(type));
  out["subrole"] = nullptr;
  out["native_id"] = node.native_id.empty() ? Json(nullptr) : Json(node.native_id);
  out["bounds"] = node.bounds ? Json{{"x", node.bounds->x},
                                     {"y", node.bounds->y},
                                     {"width", node.bounds->width},
                                     {"height", node.bounds->height}}
                              : Json(nullptr);
  out["states"] = node.states;
  if (node.value) {
    out["value"] = *node.value;
  }
  if (node.value_length) {
    out["value_length"] = *node.value_length;
  }
  if (node.dialog) {
    out["dialog"] = *node.dialog;
  }
  if (!node.default_button.empty()) {
    out["default_button"] = node.default_button;
  }
  return out;
}

void collect_ref_wanting(ElementNode& node, std::vector<ElementNode*>& out) {
  if (node.wants_ref) {
    out.push_back(&node);
  }
  for (auto& child : node.children) {
    collect_ref_wanting(child, out);
  }
}

}  // namespace nrv::desktop
