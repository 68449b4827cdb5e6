#include "links/open_link.hpp"

#include "links/in_app_path.hpp"
#include "nrv/base/product.hpp"
#include "nrv/computer/url.hpp"

namespace nrv::app {

std::optional<std::string> parse_open_link(std::string_view text) {
  const auto link = Url::parse(text);
  // The parser lower-cases the scheme; the host of a scheme it does not know keeps its case,
  // so it must be exactly "open".
  if (!link || link->scheme() != kLinkScheme || link->hostname() != kOpenLinkHost) {
    return std::nullopt;
  }
  std::string_view query = link->search();
  if (query.starts_with('?')) {
    query.remove_prefix(1);
  }
  for (const auto& [name, value] : form_urlencoded_parse(query)) {
    if (name == kOpenLinkPathKey) {
      return check_in_app_path(value);
    }
  }
  return std::string(kDefaultLinkPath);
}

std::optional<std::string> handle_launch_links(std::span<const std::string> links) {
  if (links.empty()) {
    return std::nullopt;
  }
  return parse_open_link(links.front());
}

}  // namespace nrv::app
