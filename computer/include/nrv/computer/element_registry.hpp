#pragma once

// What the elements of windows read were, by element token: the floor looks a typing step's
// target up in it, the step description describes clicks and typing with it.

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nrv/base/json.hpp"
#include "nrv/computer/engine_outcome.hpp"

namespace nrv {

// One element as a window read described it; every field may be absent.
struct ElementRecord {
  std::optional<std::string> role;
  std::optional<std::string> name;
  std::optional<std::string> label;
  std::optional<std::string> placeholder;
  std::optional<std::string> autocomplete;
  std::optional<std::string> kind;  // the element's type, else its subrole
  std::optional<std::string> identifier;
  std::optional<std::string> description;
  std::optional<std::string> value;  // window reads leave it absent
  std::optional<std::string> app_name;
  std::optional<std::string> window_title;
  std::optional<Json> window_id;  // a JSON number, as the engine gave it
  // The question of the dialog the element lies in (empty for one that asks nothing in words);
  // absent outside a dialog.
  std::optional<std::string> dialog;

  friend bool operator==(const ElementRecord&, const ElementRecord&) = default;
};

inline constexpr std::size_t kElementRegistryLimit = 5'000;

// Records by element token, at most `limit` of them; the token stored first is dropped first.
// Every read and write holds the registry's own lock.
class ElementRegistry {
 public:
  explicit ElementRegistry(std::size_t limit = kElementRegistryLimit) : limit_(limit) {}
  ElementRegistry(const ElementRegistry&) = delete;
  ElementRegistry& operator=(const ElementRegistry&) = delete;

  // Stores the records of one window read under one lock. A known token has its record
  // replaced and keeps its age; a new one becomes the youngest.
  void store(std::vector<std::pair<std::string, ElementRecord>> records);

  std::optional<ElementRecord> lookup(std::string_view token) const;

  // `test` on the token's record, under the lock (for a lookup and a judgement made together);
  // false when the registry does not know the token.
  bool test(std::string_view token, const std::function<bool(const ElementRecord&)>& test) const;

  std::size_t size() const;

 private:
  struct TokenHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };

  mutable std::mutex mutex_;
  std::unordered_map<std::string, ElementRecord, TokenHash, std::equal_to<>> records_;
  std::deque<std::string> order_;  // tokens, oldest first
  std::size_t limit_;
};

// The record a window read's element (an item of its "elements") gives, without the window's
// app_name, window_title and window_id.
ElementRecord element_record(const Json& item);

// Remembers the elements of a get_window_state answer (its structured JSON value: an object with
// an "elements" array, and "app_name", "window_title" and "window_id" for all of them). Answers
// of another shape store nothing.
void remember_window_elements(ElementRegistry& registry, const Json& structured);
// The same for a get_window_state outcome (the executor passes those that are not errors).
void remember_window_elements(ElementRegistry& registry, const EngineOutcome& outcome);

}  // namespace nrv
