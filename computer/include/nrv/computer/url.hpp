#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nrv {

namespace url_detail {
class Parser;
}

// Why a text is not a URL.
enum class UrlError : std::uint8_t {
  missing_scheme,  // no scheme, and no base that a relative reference could resolve against
  host_missing,    // a special scheme with an empty host, or credentials without a host
  invalid_host,    // a forbidden code point, or a domain that does not convert to ASCII
  invalid_ipv4,
  invalid_ipv6,
  invalid_port,
};

std::string_view to_string(UrlError error) noexcept;

// The origin of a URL: a (scheme, host, port) tuple, or opaque.
class Origin {
 public:
  static Origin opaque() { return Origin(); }

  bool is_opaque() const noexcept { return opaque_; }
  // The tuple's parts, empty for an opaque origin; the host as a URL writes it.
  std::string_view scheme() const noexcept { return scheme_; }
  std::string_view host() const noexcept { return host_; }
  std::optional<std::uint16_t> port() const noexcept { return port_; }

  // "scheme://host[:port]", or "null" for an opaque origin.
  std::string serialize() const;

 private:
  friend class Url;

  Origin() = default;
  Origin(std::string scheme, std::string host, std::optional<std::uint16_t> port)
      : scheme_(std::move(scheme)), host_(std::move(host)), port_(port), opaque_(false) {}

  std::string scheme_;
  std::string host_;
  std::optional<std::uint16_t> port_;
  bool opaque_ = true;
};

// Whether two origins are the same. An opaque origin is the same as no origin, itself
// included, since nothing here keeps an opaque origin's identity.
bool same_origin(const Origin& a, const Origin& b) noexcept;

// A parsed URL. It holds its serialization (href) and reads every component out of it,
// so a URL is one string and a few offsets.
class Url {
 public:
  static std::expected<Url, UrlError> parse(std::string_view input);
  static std::expected<Url, UrlError> parse(std::string_view input, const Url& base);

  std::string_view href() const noexcept { return href_; }
  std::string_view scheme() const noexcept {
    return std::string_view(href_).substr(0, scheme_end_);
  }
  // The getters below answer as the URL API's attributes of the same names.
  std::string_view protocol() const noexcept;
  std::string_view username() const noexcept;
  std::string_view password() const noexcept;
  std::string_view host() const noexcept;
  std::string_view hostname() const noexcept;
  std::string_view port() const noexcept;
  std::string_view pathname() const noexcept;
  std::string_view search() const noexcept;
  std::string_view hash() const noexcept;

  bool has_opaque_path() const noexcept { return opaque_path_; }
  Origin origin() const;

  // Two URLs are equal when their serializations are.
  friend bool operator==(const Url& a, const Url& b) noexcept { return a.href_ == b.href_; }

 private:
  friend class url_detail::Parser;

  enum class SchemeKind : std::uint8_t { other, http, https, ws, wss, ftp, file };

  Url() = default;
  std::size_t path_end() const noexcept;

  // href_ is "scheme:" ["//" [username [":" password] "@"] host [":" port]] ["/."] path
  // ["?" query] ["#" fragment]; the offsets below point into it.
  std::string href_;
  std::size_t scheme_end_ = 0;    // the ':' after the scheme
  std::size_t username_end_ = 0;  // end of the username; a ':' here starts the password
  std::size_t host_begin_ = 0;    // after "//" and the credentials' '@'
  std::size_t host_end_ = 0;      // a ':' here starts the port
  std::size_t path_begin_ = 0;
  std::size_t query_begin_ = std::string::npos;     // the '?', when the query is not null
  std::size_t fragment_begin_ = std::string::npos;  // the '#', when the fragment is not null
  std::optional<std::uint16_t> port_;
  SchemeKind scheme_kind_ = SchemeKind::other;
  bool has_host_ = false;
  bool opaque_path_ = false;
};

// The name-value pairs of an application/x-www-form-urlencoded text (a query without its "?"),
// in order: "+" is a blank, "%XX" a byte, and bytes that are not UTF-8 become U+FFFD.
std::vector<std::pair<std::string, std::string>> form_urlencoded_parse(std::string_view text);

}  // namespace nrv
