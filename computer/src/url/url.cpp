/*
 * Reads the parts of a parsed URL back out of its single serialized href, using offsets the parser
 * recorded, and derives origins from them. Every accessor returns a view into href_, so it is
 * valid only while that Url is alive and unchanged. Parsing itself goes to the parser, with or
 * without a base URL. Origin comparison treats any opaque origin as unequal to every other origin.
 */
#include "nrv/computer/url.hpp"

#include <string>

#include "parser.hpp"

namespace nrv {

std::string_view to_string(UrlError error) noexcept {
  switch (error) {
    case UrlError::missing_scheme:
      return "missing scheme";
    case UrlError::host_missing:
      return "host missing";
    case UrlError::invalid_host:
      return "invalid host";
    case UrlError::invalid_ipv4:
      return "invalid IPv4 address";
    case UrlError::invalid_ipv6:
      return "invalid IPv6 address";
    case UrlError::invalid_port:
      return "invalid port";
  }
  // Reached only for a value outside the listed enumerators.
  return "invalid URL";
}

std::string Origin::serialize() const {
  if (opaque_) return "null";
  std::string text;
  // The extra 6 leaves room for ':' and a port of up to five digits.
  text.reserve(scheme_.size() + 3 + host_.size() + 6);
  text.append(scheme_).append("://").append(host_);
  if (port_) text.append(":").append(std::to_string(*port_));
  return text;
}

bool same_origin(const Origin& a, const Origin& b) noexcept {
  // Opaque origins never match, not even when an opaque origin is compared with itself.
  if (a.is_opaque() || b.is_opaque()) return false;
  return a.scheme() == b.scheme() && a.host() == b.host() && a.port() == b.port();
}

std::expected<Url, UrlError> Url::parse(std::string_view input) {
  return url_detail::Parser::parse(input, nullptr);
}

std::expected<Url, UrlError> Url::parse(std::string_view input, const Url& base) {
  return url_detail::Parser::parse(input, &base);
}

std::size_t Url::path_end() const noexcept {
  // The path runs up to the '?' when there is a query, else up to the '#', else to the end of
  // href_.
  if (query_begin_ != std::string::npos) return query_begin_;
  if (fragment_begin_ != std::string::npos) return fragment_begin_;
  return href_.size();
}

std::string_view Url::protocol() const noexcept {
  // scheme_end_ indexes the ':' after the scheme, so the result keeps it, as in "https:".
  return std::string_view(href_).substr(0, scheme_end_ + 1);
}

std::string_view Url::username() const noexcept {
  if (!has_host_) return {};
  return std::string_view(href_).substr(scheme_end_ + 3, username_end_ - scheme_end_ - 3);
}

std::string_view Url::password() const noexcept {
  // A password needs a ':' at username_end_ before the host; the length leaves out that ':' and
  // the '@' in front of host_begin_.
  if (!has_host_ || username_end_ + 1 >= host_begin_ || href_[username_end_] != ':') return {};
  return std::string_view(href_).substr(username_end_ + 1, host_begin_ - username_end_ - 2);
}

std::string_view Url::host() const noexcept {
  if (!has_host_) return {};
  // The host view runs up to the path, so it includes any ":port".
  return std::string_view(href_).substr(host_begin_, path_begin_ - host_begin_);
}

std::string_view Url::hostname() const noexcept {
  return std::string_view(href_).substr(host_begin_, host_end_ - host_begin_);
}

std::string_view Url::port() const noexcept {
  if (!port_) return {};
  // The digits between the ':' at host_end_ and the start of the path.
  return std::string_view(href_).substr(host_end_ + 1, path_begin_ - host_end_ - 1);
}

std::string_view Url::pathname() const noexcept {
  return std::string_view(href_).substr(path_begin_, path_end() - path_begin_);
}

std::string_view Url::search() const noexcept {
  if (query_begin_ == std::string::npos) return {};
  const std::size_t end = fragment_begin_ == std::string::npos ? href_.size() : fragment_begin_;
  // A lone "?" counts as no search, just as a lone "#" counts as no hash below.
  if (end - query_begin_ <= 1) return {};
  return std::string_view(href_).substr(query_begin_, end - query_begin_);
}

std::string_view Url::hash() const noexcept {
  if (fragment_begin_ == std::string::npos || href_.size() - fragment_begin_ <= 1) return {};
  return std::string_view(href_).substr(fragment_begin_);
}

Origin Url::origin() const {
  switch (scheme_kind_) {
    case SchemeKind::http:
    case SchemeKind::https:
    case SchemeKind::ws:
    case SchemeKind::wss:
    case SchemeKind::ftp:
      return Origin(std::string(scheme()), std::string(hostname()), port_);
    case SchemeKind::file:
      return Origin::opaque();
    case SchemeKind::other:
      break;
  }
  // A blob: URL made by a web page carries the page's origin in its path.
  if (scheme() == "blob") {
    const auto inner = parse(pathname());
    if (inner &&
        (inner->scheme_kind_ == SchemeKind::http || inner->scheme_kind_ == SchemeKind::https)) {
      return inner->origin();
    }
  }
  // File URLs, blob: URLs with any other inner scheme, and all other schemes get an opaque origin.
  return Origin::opaque();
}

}  // namespace nrv
