#include "nrv/computer/element_registry.hpp"

#include "nrv/computer/secret_fields.hpp"
#include "nrv/computer/unicode_text.hpp"

namespace nrv {
namespace {

std::optional<std::string> nonempty_string(const Json& object, std::string_view key) {
  const Json* value = json_map_get(object, key);
  if (value == nullptr || !value->is_string()) {
    return std::nullopt;
  }
  const auto& text = value->get_ref<const std::string&>();
  if (text.empty()) {
    return std::nullopt;
  }
  return text;
}

// Text-entry roles are kept in one vocabulary: a role TextField is stored as "axtextfield".
std::string stored_role(const std::string& role) {
  const std::string lower = unicode_lower(role);
  if (lower.starts_with("ax")) {
    return role;
  }
  std::string ax_form = "ax" + lower;
  if (is_text_entry_role(ax_form)) {
    return ax_form;
  }
  return role;
}

}  // namespace

void ElementRegistry::store(std::vector<std::pair<std::string, ElementRecord>> records) {
  std::lock_guard lock(mutex_);
  for (auto& [token, record] : records) {
    auto found = records_.find(token);
    if (found != records_.end()) {
      found->second = std::move(record);
    } else {
      order_.push_back(token);
      records_.emplace(std::move(token), std::move(record));
    }
    while (records_.size() > limit_ && !order_.empty()) {
      records_.erase(order_.front());
      order_.pop_front();
    }
  }
}

std::optional<ElementRecord> ElementRegistry::lookup(std::string_view token) const {
  std::lock_guard lock(mutex_);
  auto found = records_.find(token);
  if (found == records_.end()) {
    return std::nullopt;
  }
  return found->second;
}

bool ElementRegistry::test(std::string_view token,
                           const std::function<bool(const ElementRecord&)>& test) const {
  std::lock_guard lock(mutex_);
  auto found = records_.find(token);
  return found != records_.end() && test(found->second);
}

std::size_t ElementRegistry::size() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

ElementRecord element_record(const Json& item) {
  ElementRecord record;
  if (auto role = nonempty_string(item, "role")) {
    record.role = stored_role(*role);
  }
  record.name = nonempty_string(item, "name");
  if (!record.name) {
    record.name = nonempty_string(item, "title");
  }
  record.label = nonempty_string(item, "label");
  record.placeholder = nonempty_string(item, "placeholder");
  record.autocomplete = nonempty_string(item, "autocomplete");
  record.kind = nonempty_string(item, "type");
  if (!record.kind) {
    record.kind = nonempty_string(item, "subrole");
  }
  record.identifier = nonempty_string(item, "identifier");
  record.description = nonempty_string(item, "description");
  if (const Json* dialog = json_map_get(item, "dialog"); dialog != nullptr && dialog->is_string()) {
    record.dialog = dialog->get<std::string>();
  }
  return record;
}

void remember_window_elements(ElementRegistry& registry, const Json& structured) {
  if (!structured.is_object()) {
    return;
  }
  const Json* elements = json_map_get(structured, "elements");
  if (elements == nullptr || !elements->is_array()) {
    return;
  }
  const std::optional<std::string> app_name = nonempty_string(structured, "app_name");
  const std::optional<std::string> window_title = nonempty_string(structured, "window_title");
  std::optional<Json> window_id;
  if (const Json* id = json_map_get(structured, "window_id"); id != nullptr && id->is_number()) {
    window_id = *id;
  }

  std::vector<std::pair<std::string, ElementRecord>> records;
  records.reserve(elements->size());
  for (const Json& item : *elements) {
    if (!item.is_object()) {
      continue;
    }
    const Json* token = json_map_get(item, "element_token");
    if (token == nullptr || !token->is_string()) {
      continue;
    }
    ElementRecord record = element_record(item);
    record.app_name = app_name;
    record.window_title = window_title;
    record.window_id = window_id;
    records.emplace_back(token->get<std::string>(), std::move(record));
  }
  registry.store(std::move(records));
}

void remember_window_elements(ElementRegistry& registry, const EngineOutcome& outcome) {
  if (outcome.structured) {
    remember_window_elements(registry, *outcome.structured);
  }
}

}  // namespace nrv
