// The steps every part of the look for secret fields takes alike.

#include "browser/secret_look.hpp"

#include <algorithm>

#include "browser/page_read.hpp"

namespace nrv::secret_look {

namespace asio = boost::asio;

// A missing key and a non-integer number such as 3.5 both give nothing.
std::optional<std::int64_t> integer_member(const Json& object, std::string_view key) {
  const Json* value = json_map_get(object, key);
  return value != nullptr && value->is_number_integer() ? std::optional(value->get<std::int64_t>())
                                                        : std::nullopt;
}

// Every value the entry gives is kept. The box is kept only when its width and height are both
// positive, so an empty or zero-sized box adds nothing.
void keep_secret(const Json& entry, std::optional<PictureBox> box, PageSecrets& found) {
  for (std::string& value : secret_entry_values(entry)) {
    found.values.push_back(std::move(value));
  }
  if (box && box->width > 0 && box->height > 0) {
    found.boxes.push_back(*box);
  }
}

bool reflection_seen(const std::vector<std::optional<Json>>& answers) {
  return std::any_of(answers.begin(), answers.end(), [](const std::optional<Json>& answer) {
    // Only an answer whose reflected member is true counts. A missing answer, missing key or
    // non-boolean value does not.
    const Json* reflected = answer ? json_map_get(*answer, "reflected") : nullptr;
    return reflected != nullptr && reflected->is_boolean() && reflected->get<bool>();
  });
}

bool all_kept(const std::vector<std::optional<Json>>& answers) {
  // An empty list counts as all kept.
  return std::all_of(answers.begin(), answers.end(), [](const std::optional<Json>& answer) {
    const Json* kept = answer ? json_map_get(*answer, "kept") : nullptr;
    return kept != nullptr && kept->is_boolean() && kept->get<bool>();
  });
}

bool any_reflected(const std::vector<std::optional<Json>>& answers) {
  return std::any_of(answers.begin(), answers.end(), [](const std::optional<Json>& answer) {
    // This is the cautious opposite of reflection_seen: a missing answer, a missing key or a
    // non-boolean value counts as reflected.
    const Json* reflected = answer ? json_map_get(*answer, "reflected") : nullptr;
    return reflected == nullptr || !reflected->is_boolean() || reflected->get<bool>();
  });
}

asio::awaitable<std::optional<std::vector<std::string>>> own_objects(
    BrowserSystem& system, std::uint16_t port, const TargetLook& look,
    const std::vector<std::int64_t>& nodes) {
  std::vector<Json> resolves;
  for (const std::int64_t node : nodes) {
    // Nodes are given by nodeId, the ids that DOM.performSearch results carry.
    resolves.push_back(Json{{"nodeId", node}});
  }
  const std::vector<std::optional<std::string>> resolved = co_await resolve_in_worlds(
      system, port, look.target, std::move(resolves), look.worlds, kObjectGroup);
  std::vector<std::string> objects;
  for (const std::optional<std::string>& object : resolved) {
    // One node that cannot be resolved fails them all, so positions stay aligned with nodes.
    if (!object) {
      co_return std::nullopt;
    }
    objects.push_back(*object);
  }
  co_return objects;
}

}  // namespace nrv::secret_look
