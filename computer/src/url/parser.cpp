/*
 * Turns a URL string, optionally resolved against a base URL, into a Url whose serialization is
 * built in href_ as parsing goes, with offsets such as scheme_end_, host_begin_, path_begin_,
 * query_begin_ and fragment_begin_ marking its parts. parse trims and cleans the input, then run
 * drives a state machine: step dispatches to one handler per state, and each handler reads on from
 * the current position, appends serialized text and returns the next state or an error. Relative
 * input borrows scheme, authority, path or query from the base through the copy_*_from_base
 * helpers, and finish adjusts a path that would read back as a host.
 */
#include "parser.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "host.hpp"
#include "percent_encoding.hpp"

namespace nrv::url_detail {
namespace {

constexpr std::size_t npos = std::string::npos;

bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
// ASCII only: adding 32 maps 'A' through 'Z' onto 'a' through 'z'.
char to_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool is_scheme_char(char c) noexcept {
  return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
}

bool is_windows_drive_letter(std::string_view s) noexcept {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) noexcept {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}

// "C:" counts only when followed by the end or by '/', '\\', '?' or '#', so "C:x" does not start
// with a drive letter.
bool starts_with_windows_drive_letter(std::string_view s) noexcept {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char third = s[2];
  return third == '/' || third == '\\' || third == '?' || third == '#';
}

// A path segment's dots may be written percent-encoded, "%2e" or "%2E".
bool is_encoded_dot(std::string_view s) noexcept {
  return s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] == 'e' || s[2] == 'E');
}

bool is_single_dot(std::string_view s) noexcept { return s == "." || is_encoded_dot(s); }

// Accepts "..", ".%2e", "%2e." and "%2e%2e", with either case of 'e'.
bool is_double_dot(std::string_view s) noexcept {
  if (s == "..") return true;
  if (s.size() == 4) {
    return (s[0] == '.' && is_encoded_dot(s.substr(1))) ||
           (s[3] == '.' && is_encoded_dot(s.substr(0, 3)));
  }
  return s.size() == 6 && is_encoded_dot(s.substr(0, 3)) && is_encoded_dot(s.substr(3));
}

bool is_c0_control_or_space(char c) noexcept { return static_cast<unsigned char>(c) <= 0x20; }
bool is_tab_or_newline(char c) noexcept { return c == '\t' || c == '\n' || c == '\r'; }

// The port a scheme implies, or -1 when it has none.
std::int32_t default_port(std::string_view scheme) noexcept {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return -1;
}

}  // namespace

// Leading and trailing bytes up to 0x20 are trimmed first, then tabs and newlines are removed, so
// " a\tb " is parsed as "ab".
std::expected<Url, UrlError> Parser::parse(std::string_view input, const Url* base) {
  std::size_t begin = 0;
  std::size_t end = input.size();
  while (begin < end && is_c0_control_or_space(input[begin])) ++begin;
  while (end > begin && is_c0_control_or_space(input[end - 1])) --end;
  input = input.substr(begin, end - begin);

  // Tabs and newlines are dropped wherever they stand; a copy without them is only made for
  // the rare input that has one, so every later step works on contiguous slices.
  std::string cleaned;
  if (std::any_of(input.begin(), input.end(), is_tab_or_newline)) {
    cleaned.reserve(input.size());
    for (char ch : input) {
      if (!is_tab_or_newline(ch)) cleaned.push_back(ch);
    }
    input = cleaned;
  }

  Parser parser(input, base);
  // The reservation covers the input, a base that may be copied in and a few added separators.
  parser.url_.href_.reserve(input.size() + (base != nullptr ? base->href_.size() : 0) + 8);
  // On error the partly built Url is discarded and only the error code is returned.
  if (auto done = parser.run(); !done) return std::unexpected(done.error());
  return std::move(parser.url_);
}

std::expected<void, UrlError> Parser::run() {
  State state = State::scheme_start;
  while (state != State::done) {
    auto next = step(state);
    if (!next) return std::unexpected(next.error());
    state = *next;
  }
  finish();
  return {};
}

std::expected<Parser::State, UrlError> Parser::step(State state) {
  switch (state) {
    case State::scheme_start:
      return scheme_start();
    case State::no_scheme:
      return no_scheme();
    case State::special_relative_or_authority:
      // With the base's scheme, "//" starts a new authority and anything else resolves against the
      // base.
      if (c() == '/' && p_ + 1 < in_.size() && in_[p_ + 1] == '/') {
        p_ += 2;
        return State::special_authority_ignore_slashes;
      }
      return State::relative;
    case State::path_or_authority:
      // After "scheme:/", a second '/' opens an authority; otherwise the single slash began a
      // path.
      if (c() == '/') {
        ++p_;
        return authority_begin();
      }
      begin_path();
      return State::path;
    case State::relative:
      return relative();
    case State::relative_slash:
      return relative_slash();
    case State::special_authority_ignore_slashes:
      // "http:example.com" and "http:\\example.com" name the host as "http://example.com" does.
      while (c() == '/' || c() == '\\') ++p_;
      return authority_begin();
    case State::authority:
      return authority();
    case State::host:
      return host();
    case State::port:
      return port();
    case State::file:
      return file();
    case State::file_slash:
      return file_slash();
    case State::file_host:
      return file_host();
    case State::path_start:
      return path_start();
    case State::path:
      return path();
    case State::opaque_path:
      return opaque_path();
    case State::query:
      return query();
    case State::fragment:
      return fragment();
    case State::done:
      break;
  }
  return State::done;
}

// A scheme is a letter followed by letters, digits, '+', '-' or '.', and must end in ':';
// otherwise the whole input is read again from the start as schemeless. The scheme is lowercased
// straight into href_.
Parser::State Parser::scheme_start() {
  if (!in_.empty() && is_alpha(in_[0])) {
    std::size_t q = 1;
    while (q < in_.size() && is_scheme_char(in_[q])) ++q;
    if (q < in_.size() && in_[q] == ':') {
      std::string& out = url_.href_;
      for (std::size_t i = 0; i < q; ++i) out.push_back(to_lower(in_[i]));
      set_scheme(std::string_view(out));
      p_ = q + 1;
      if (url_.scheme_kind_ == Url::SchemeKind::file) return State::file;
      if (special()) {
        // Against a base of the same special scheme, "http:foo" stays relative to that base.
        if (base_ != nullptr && base_->scheme() == url_.scheme()) {
          return State::special_relative_or_authority;
        }
        return State::special_authority_ignore_slashes;
      }
      if (c() == '/') {
        ++p_;
        return State::path_or_authority;
      }
      // A non-special scheme not followed by '/', as in "mailto:x", gets an opaque path.
      url_.opaque_path_ = true;
      begin_path();
      return State::opaque_path;
    }
  }
  p_ = 0;
  return State::no_scheme;
}

std::expected<Parser::State, UrlError> Parser::no_scheme() {
  // Without a scheme a base is required, and a base with an opaque path only accepts a lone
  // fragment, which keeps everything of the base but its fragment.
  if (base_ == nullptr || (base_->opaque_path_ && c() != '#')) {
    return std::unexpected(UrlError::missing_scheme);
  }
  if (base_->opaque_path_) {
    copy_scheme_from_base();
    url_.opaque_path_ = true;
    copy_path_from_base();
    copy_query_from_base();
    ++p_;
    begin_fragment();
    return State::fragment;
  }
  if (base_->scheme_kind_ == Url::SchemeKind::file) return State::file;
  return State::relative;
}

Parser::State Parser::relative() {
  copy_scheme_from_base();
  const int ch = c();
  if (ch == '/' || (special() && ch == '\\')) {
    ++p_;
    return State::relative_slash;
  }
  copy_authority_from_base();
  copy_path_from_base();
  if (ch == '?') {
    ++p_;
    begin_query();
    return State::query;
  }
  if (ch == '#') {
    copy_query_from_base();
    ++p_;
    begin_fragment();
    return State::fragment;
  }
  if (ch != -1) {
    shorten_path();
    return State::path;
  }
  copy_query_from_base();
  return State::done;
}

Parser::State Parser::relative_slash() {
  const int ch = c();
  // For special schemes, '\\' counts as '/', so "//" or "\\\\" opens a new authority, while one
  // slash keeps the base authority with a fresh absolute path.
  if (special() && (ch == '/' || ch == '\\')) {
    ++p_;
    return State::special_authority_ignore_slashes;
  }
  if (ch == '/') {
    ++p_;
    return authority_begin();
  }
  copy_authority_from_base();
  begin_path();
  return State::path;
}

// The username and host offsets all start just after "//", so absent credentials and an empty host
// are zero-length ranges.
Parser::State Parser::authority_begin() {
  url_.href_.append("//");
  url_.has_host_ = true;
  url_.username_end_ = url_.host_begin_ = url_.host_end_ = url_.href_.size();
  return State::authority;
}

// The authority runs to the first path separator, '?' or '#'. The last '@' is used, so
// "a:b:c@d@host" gives username "a" and password "b:c@d".
std::expected<Parser::State, UrlError> Parser::authority() {
  std::size_t end = p_;
  while (end < in_.size() && !is_path_separator(in_[end]) && in_[end] != '?' && in_[end] != '#') {
    ++end;
  }
  const std::string_view authority = in_.substr(p_, end - p_);
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    // Everything before the last '@' is the credentials, split at their first ':'; any
    // other '@' and ':' in them are percent-encoded.
    const std::string_view credentials = authority.substr(0, at);
    const std::size_t colon = credentials.find(':');
    std::string& out = url_.href_;
    append_percent_encoded(out, credentials.substr(0, colon), kUserinfoSet);
    url_.username_end_ = out.size();
    // An empty password is dropped: "a:@h" serializes as "a@h".
    if (colon != std::string_view::npos && colon + 1 < credentials.size()) {
      out.push_back(':');
      append_percent_encoded(out, credentials.substr(colon + 1), kUserinfoSet);
    }
    // '@' is written only when a username or password was written, so "@h" serializes with no
    // credentials.
    if (out.size() != url_.username_end_ || url_.username_end_ != url_.host_begin_) {
      out.push_back('@');
    }
    url_.host_begin_ = out.size();
    // Credentials with nothing after them, as in "user@", fail.
    if (at + 1 == authority.size()) return std::unexpected(UrlError::host_missing);
    p_ += at + 1;
  }
  return State::host;
}

std::expected<Parser::State, UrlError> Parser::host() {
  std::size_t end = p_;
  bool inside_brackets = false;
  for (; end < in_.size(); ++end) {
    const char ch = in_[end];
    // A ':' inside brackets belongs to an IPv6 address, not a port.
    if (ch == ':' && !inside_brackets) break;
    if (is_path_separator(ch) || ch == '?' || ch == '#') break;
    if (ch == '[') inside_brackets = true;
    if (ch == ']') inside_brackets = false;
  }
  const std::string_view buffer = in_.substr(p_, end - p_);
  const bool port_follows = end < in_.size() && in_[end] == ':';
  if (buffer.empty() && (port_follows || special())) {
    return std::unexpected(UrlError::host_missing);
  }
  url_.host_begin_ = url_.href_.size();
  if (auto parsed = append_host(url_.href_, buffer, special()); !parsed) {
    return std::unexpected(parsed.error());
  }
  url_.host_end_ = url_.href_.size();
  if (port_follows) {
    p_ = end + 1;
    return State::port;
  }
  p_ = end;
  return State::path_start;
}

// Only decimal digits are read, failing as soon as the value passes 65535; anything but the end, a
// path separator, '?' or '#' after them fails.
std::expected<Parser::State, UrlError> Parser::port() {
  std::size_t end = p_;
  std::int32_t value = 0;
  for (; end < in_.size() && is_digit(in_[end]); ++end) {
    value = value * 10 + (in_[end] - '0');
    if (value > 65535) return std::unexpected(UrlError::invalid_port);
  }
  if (end < in_.size() && !is_path_separator(in_[end]) && in_[end] != '?' && in_[end] != '#') {
    return std::unexpected(UrlError::invalid_port);
  }
  if (end > p_ && value != default_port(url_.scheme())) {
    url_.port_ = static_cast<std::uint16_t>(value);
    url_.href_.push_back(':');
    url_.href_.append(std::to_string(value));
  }
  p_ = end;
  return State::path_start;
}

// Any file URL is rebuilt from "file:" and always gets an authority, empty until a host is read.
Parser::State Parser::file() {
  url_.href_.assign("file:");
  set_scheme("file");
  authority_begin();
  const int ch = c();
  if (ch == '/' || ch == '\\') {
    ++p_;
    return State::file_slash;
  }
  if (base_ == nullptr || base_->scheme_kind_ != Url::SchemeKind::file) {
    begin_path();
    return State::path;
  }
  copy_authority_from_base();
  copy_path_from_base();
  if (ch == '?') {
    ++p_;
    begin_query();
    return State::query;
  }
  if (ch == '#') {
    copy_query_from_base();
    ++p_;
    begin_fragment();
    return State::fragment;
  }
  if (ch == -1) {
    copy_query_from_base();
    return State::done;
  }
  // Input starting with a drive letter replaces the base path completely; other text drops the
  // base path's last segment.
  if (starts_with_windows_drive_letter(in_.substr(p_))) {
    url_.href_.resize(url_.path_begin_);
  } else {
    shorten_path();
  }
  return State::path;
}

Parser::State Parser::file_slash() {
  const int ch = c();
  if (ch == '/' || ch == '\\') {
    ++p_;
    return State::file_host;
  }
  // "file:/x" against a file base keeps the base host and, when the base path starts with a drive
  // such as "C:", keeps that drive too unless the input names its own.
  if (base_ != nullptr && base_->scheme_kind_ == Url::SchemeKind::file) {
    copy_authority_from_base();
    begin_path();
    const std::string_view first = base_first_segment();
    if (!starts_with_windows_drive_letter(in_.substr(p_)) &&
        is_normalized_windows_drive_letter(first)) {
      url_.href_.push_back('/');
      url_.href_.append(first);
    }
  } else {
    begin_path();
  }
  return State::path;
}

std::expected<Parser::State, UrlError> Parser::file_host() {
  std::size_t end = p_;
  while (end < in_.size() && in_[end] != '/' && in_[end] != '\\' && in_[end] != '?' &&
         in_[end] != '#') {
    ++end;
  }
  const std::string_view buffer = in_.substr(p_, end - p_);
  // The drive letter is not consumed here; path reads it as the first segment and normalizes it.
  if (is_windows_drive_letter(buffer)) {
    // "file://C:/" names a drive, not a host: the letter starts the path.
    begin_path();
    return State::path;
  }
  if (!buffer.empty()) {
    std::string& out = url_.href_;
    if (auto parsed = append_host(out, buffer, true); !parsed) {
      return std::unexpected(parsed.error());
    }
    // "localhost" is written as an empty host.
    if (std::string_view(out).substr(url_.host_begin_) == "localhost") {
      out.resize(url_.host_begin_);
    }
    url_.host_end_ = out.size();
  }
  p_ = end;
  return State::path_start;
}

Parser::State Parser::path_start() {
  begin_path();
  const int ch = c();
  // Special schemes always enter path, consuming one '/' or '\\', so their path is never absent;
  // other schemes may go straight to query, fragment or the end.
  if (special()) {
    if (ch == '/' || ch == '\\') ++p_;
    return State::path;
  }
  if (ch == '?') {
    ++p_;
    begin_query();
    return State::query;
  }
  if (ch == '#') {
    ++p_;
    begin_fragment();
    return State::fragment;
  }
  if (ch == -1) return State::done;
  if (ch == '/') ++p_;
  return State::path;
}

// Each pass reads one segment up to a separator, '?' or '#'. ".." removes the last segment and "."
// adds none; when either ends the path, a '/' is still written, so "/a/b/.." gives "/a/". A drive
// letter as the first segment of a file path is written as letter and ':', so "C|" becomes "C:".
Parser::State Parser::path() {
  std::string& out = url_.href_;
  const bool file = url_.scheme_kind_ == Url::SchemeKind::file;
  for (;;) {
    std::size_t end = p_;
    while (end < in_.size() && !is_path_separator(in_[end]) && in_[end] != '?' && in_[end] != '#') {
      ++end;
    }
    const std::string_view segment = in_.substr(p_, end - p_);
    const bool slash = end < in_.size() && is_path_separator(in_[end]);
    if (is_double_dot(segment)) {
      shorten_path();
      if (!slash) out.push_back('/');
    } else if (is_single_dot(segment)) {
      if (!slash) out.push_back('/');
    } else if (file && out.size() == url_.path_begin_ && is_windows_drive_letter(segment)) {
      out.push_back('/');
      out.push_back(segment[0]);
      out.push_back(':');
    } else {
      out.push_back('/');
      append_percent_encoded(out, segment, kPathSet);
    }
    // Moving one past the end also skips the separator, '?' or '#' that stopped the scan.
    p_ = end + 1;
    if (slash) continue;
    if (end == in_.size()) return State::done;
    if (in_[end] == '?') {
      begin_query();
      return State::query;
    }
    begin_fragment();
    return State::fragment;
  }
}

Parser::State Parser::opaque_path() {
  std::size_t end = p_;
  while (end < in_.size() && in_[end] != '?' && in_[end] != '#') ++end;
  std::string_view path = in_.substr(p_, end - p_);
  // A space right before the query or fragment is encoded, so that reparsing the result
  // cannot strip it as trailing whitespace once the query or fragment is removed.
  const bool encode_last_space = end < in_.size() && !path.empty() && path.back() == ' ';
  if (encode_last_space) path.remove_suffix(1);
  append_percent_encoded(url_.href_, path, kC0ControlSet);
  if (encode_last_space) url_.href_.append("%20");
  p_ = end + 1;
  if (end == in_.size()) return State::done;
  if (in_[end] == '?') {
    begin_query();
    return State::query;
  }
  begin_fragment();
  return State::fragment;
}

Parser::State Parser::query() {
  // The '?' is already written by begin_query; special schemes use a different encode set.
  const std::size_t end = in_.find('#', p_);
  const std::string_view query = in_.substr(p_, end == npos ? npos : end - p_);
  append_percent_encoded(url_.href_, query, special() ? kSpecialQuerySet : kQuerySet);
  if (end == npos) return State::done;
  p_ = end + 1;
  begin_fragment();
  return State::fragment;
}

Parser::State Parser::fragment() {
  append_percent_encoded(url_.href_, in_.substr(p_), kFragmentSet);
  p_ = in_.size();
  return State::done;
}

void Parser::finish() {
  // A path starting with an empty segment, and no host, would read back as a host: keep it
  // a path by writing "/." in front, which reparsing drops again.
  Url& url = url_;
  if (!url.has_host_ && !url.opaque_path_ && url.path_end() - url.path_begin_ >= 2 &&
      url.href_.compare(url.path_begin_, 2, "//") == 0) {
    url.href_.insert(url.path_begin_, "/.");
    url.path_begin_ += 2;
    if (url.query_begin_ != npos) url.query_begin_ += 2;
    if (url.fragment_begin_ != npos) url.fragment_begin_ += 2;
  }
}

// The lookup falls back to SchemeKind::other; every part offset is reset to just after the ':', so
// the URL starts with an empty authority and path.
void Parser::set_scheme(std::string_view lowercase_scheme) {
  static constexpr std::pair<std::string_view, Url::SchemeKind> kSpecial[] = {
      {"http", Url::SchemeKind::http}, {"https", Url::SchemeKind::https},
      {"ws", Url::SchemeKind::ws},     {"wss", Url::SchemeKind::wss},
      {"ftp", Url::SchemeKind::ftp},   {"file", Url::SchemeKind::file},
  };
  url_.scheme_kind_ = Url::SchemeKind::other;
  for (const auto& [name, kind] : kSpecial) {
    if (name == lowercase_scheme) url_.scheme_kind_ = kind;
  }
  url_.scheme_end_ = lowercase_scheme.size();
  url_.href_.resize(url_.scheme_end_);
  url_.href_.push_back(':');
  url_.username_end_ = url_.host_begin_ = url_.host_end_ = url_.path_begin_ = url_.href_.size();
}

void Parser::copy_scheme_from_base() {
  // href_ is rebuilt from the base's scheme text, which set_scheme then classifies.
  url_.href_.assign(base_->href_, 0, base_->scheme_end_);
  set_scheme(base_->scheme());
}

void Parser::copy_authority_from_base() {
  // Same scheme as the base, so the base's offsets hold for this URL too.
  const Url& base = *base_;
  // Keeps "scheme:" and then copies the base's "//userinfo@host:port" range unchanged; without a
  // base host nothing follows the scheme.
  url_.href_.resize(base.scheme_end_ + 1);
  url_.has_host_ = base.has_host_;
  url_.username_end_ = base.username_end_;
  url_.host_begin_ = base.host_begin_;
  url_.host_end_ = base.host_end_;
  url_.port_ = base.port_;
  if (base.has_host_) {
    url_.href_.append(base.href_, base.scheme_end_ + 1, base.path_begin_ - base.scheme_end_ - 1);
  }
  begin_path();
}

void Parser::copy_path_from_base() {
  begin_path();
  // The copied range starts with the base's '/' and stops before any query or fragment.
  url_.href_.append(base_->href_, base_->path_begin_, base_->path_end() - base_->path_begin_);
}

void Parser::copy_query_from_base() {
  const Url& base = *base_;
  if (base.query_begin_ == npos) return;
  // The copied query runs from the base's '?' up to its fragment or the end.
  const std::size_t end = base.fragment_begin_ == npos ? base.href_.size() : base.fragment_begin_;
  url_.query_begin_ = url_.href_.size();
  url_.href_.append(base.href_, base.query_begin_, end - base.query_begin_);
}

void Parser::begin_query() {
  url_.query_begin_ = url_.href_.size();
  url_.href_.push_back('?');
}

void Parser::begin_fragment() {
  url_.fragment_begin_ = url_.href_.size();
  url_.href_.push_back('#');
}

// Cuts href_ at its last '/', so "/a/b" becomes "/a"; an empty path is left as it is.
void Parser::shorten_path() {
  std::string& out = url_.href_;
  const std::size_t begin = url_.path_begin_;
  if (out.size() == begin) return;
  const std::size_t last = out.rfind('/');
  // A drive letter stays: "file:///C:/.." is still on drive C.
  if (url_.scheme_kind_ == Url::SchemeKind::file && last == begin &&
      is_normalized_windows_drive_letter(std::string_view(out).substr(begin + 1))) {
    return;
  }
  out.resize(last);
}

// For a base path "/C:/x" the first segment is "C:"; an empty path gives an empty view.
std::string_view Parser::base_first_segment() const noexcept {
  const std::string_view path =
      std::string_view(base_->href_)
          .substr(base_->path_begin_, base_->path_end() - base_->path_begin_);
  if (path.empty()) return {};
  const std::size_t next = path.find('/', 1);
  return path.substr(1, next == npos ? npos : next - 1);
}

}  // namespace nrv::url_detail
