#include "core/url_parts.hpp"

#include <algorithm>
#include <cctype>

namespace nrv::framework::detail {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Only these schemes have a default, so for any other scheme an explicit port is always kept.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") {
    return 80;
  }
  if (scheme == "https" || scheme == "wss") {
    return 443;
  }
  if (scheme == "ftp") {
    return 21;
  }
  return std::nullopt;
}

bool valid_scheme(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front()))) {
    return false;
  }
  return std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

}  // namespace

std::optional<UrlParts> split_url(std::string_view url) {
  const auto separator = url.find("://");
  if (separator == std::string_view::npos) {
    return std::nullopt;
  }
  UrlParts parts;
  parts.scheme = lower(url.substr(0, separator));
  if (!valid_scheme(parts.scheme)) {
    return std::nullopt;
  }
  std::string_view rest = url.substr(separator + 3);
  // The authority ends at the first slash, question mark or hash, so an '@' or ':' later in the
  // path is never read as part of the host.
  const auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view after =
      authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  // Everything up to the last '@' is user information and is discarded.
  const auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // A bracketed IPv6 host keeps its brackets, and only a colon right after the closing bracket may
  // start a port.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    host = authority.substr(0, close + 1);
    std::string_view tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') {
        return std::nullopt;
      }
      port = tail.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  parts.host = lower(host);
  // An empty port, as in "host:", leaves the port absent. Allowing at most five digits keeps stoul
  // in range before the 65535 check.
  if (!port.empty()) {
    if (port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    const unsigned long number = std::stoul(std::string(port));
    if (number > 65535) {
      return std::nullopt;
    }
    parts.port = static_cast<std::uint16_t>(number);
  }
  if (parts.port && parts.port == default_port(parts.scheme)) {
    parts.port.reset();
  }
  const std::string_view path = after.substr(0, after.find_first_of("?#"));
  parts.path.assign(path.empty() ? std::string_view("/") : path);
  return parts;
}

}  // namespace nrv::framework::detail
