// The nodes of a target that can be fields, found by the browser's own searches.

#include "browser/secret_look.hpp"

#include <algorithm>
#include <array>

namespace nrv::secret_look {

namespace asio = boost::asio;

namespace {

// The browser's own searches for the nodes that can be fields: their tags, the attribute that makes
// an editable region, and a document's root, which a document in design mode makes one. The
// browser's search goes into every frame of the target's process and every shadow root, closed
// ones too, and costs little beside reading the whole tree, which on a page of tens of thousands
// of elements took seconds. What else matches (a text that names a tag) is no field and is
// passed by.
constexpr std::array<std::string_view, 5> kFieldSearches{"<input>", "<textarea>", "<select>",
                                                         "contenteditable", "<html>"};

}  // namespace

asio::awaitable<std::optional<std::vector<std::int64_t>>> field_candidates(
    BrowserSystem& system, std::uint16_t port, const std::string& target) {
  // The searches give nodes only once the document has been asked for, which the page does
  // first, as it takes the commands in their order.
  std::vector<DevtoolsCall> asked{{"DOM.getDocument", Json{{"depth", 0}}}};
  for (const std::string_view query : kFieldSearches) {
    asked.push_back(
        {"DOM.performSearch", Json{{"query", query}, {"includeUserAgentShadowDOM", false}}});
  }
  const std::vector<std::expected<Json, std::string>> searched =
      co_await system.page_commands(port, target, std::move(asked));
  bool found_all = searched.size() == kFieldSearches.size() + 1 && searched.front().has_value();
  std::vector<DevtoolsCall> results;
  std::vector<DevtoolsCall> discards;
  for (std::size_t i = 1; i < searched.size(); ++i) {
    const std::expected<Json, std::string>& search = searched[i];
    const std::optional<std::string> search_id =
        search ? json_map_get_str(*search, "searchId") : std::nullopt;
    const std::optional<std::int64_t> count =
        search ? integer_member(*search, "resultCount") : std::nullopt;
    if (search_id) {
      discards.push_back({"DOM.discardSearchResults", Json{{"searchId", *search_id}}});
    }
    if (!search_id || !count) {
      found_all = false;
      continue;
    }
    // The browser gives no empty range.
    if (*count > 0) {
      results.push_back({"DOM.getSearchResults",
                         Json{{"searchId", *search_id}, {"fromIndex", 0}, {"toIndex", *count}}});
    }
  }
  const std::size_t asked_results = results.size();
  if (!found_all) {
    results.clear();
  }
  // Each search's end follows its results, as the page takes them in order.
  results.insert(results.end(), std::make_move_iterator(discards.begin()),
                 std::make_move_iterator(discards.end()));
  const std::vector<std::expected<Json, std::string>> answered =
      co_await system.page_commands(port, target, std::move(results));
  if (!found_all || answered.size() < asked_results) {
    co_return std::nullopt;
  }
  std::vector<std::int64_t> nodes;
  for (std::size_t i = 0; i < asked_results; ++i) {
    const Json* ids = answered[i] ? json_map_get(*answered[i], "nodeIds") : nullptr;
    if (ids == nullptr || !ids->is_array()) {
      co_return std::nullopt;
    }
    for (const Json& id : *ids) {
      if (id.is_number_integer()) {
        nodes.push_back(id.get<std::int64_t>());
      }
    }
  }
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  co_return nodes;
}

}  // namespace nrv::secret_look
