#pragma once

#include <expected>
#include <string_view>

#include "nrv/computer/url.hpp"

namespace nrv::url_detail {

// The URL parser's state machine. It writes the serialization straight into the new URL's
// href and records where each component lies, so parsing allocates per URL, not per
// character or per component.
class Parser {
 public:
  static std::expected<Url, UrlError> parse(std::string_view input, const Url* base);

 private:
  enum class State : unsigned char {
    scheme_start,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
    done,
  };

  Parser(std::string_view input, const Url* base) : in_(input), base_(base) {}

  std::expected<void, UrlError> run();
  std::expected<State, UrlError> step(State state);

  State scheme_start();
  std::expected<State, UrlError> no_scheme();
  State relative();
  State relative_slash();
  State authority_begin();
  std::expected<State, UrlError> authority();
  std::expected<State, UrlError> host();
  std::expected<State, UrlError> port();
  State file();
  State file_slash();
  std::expected<State, UrlError> file_host();
  State path_start();
  State path();
  State opaque_path();
  State query();
  State fragment();
  void finish();

  // The current code point, or -1 past the end.
  int c() const noexcept { return p_ < in_.size() ? static_cast<unsigned char>(in_[p_]) : -1; }
  bool special() const noexcept { return url_.scheme_kind_ != Url::SchemeKind::other; }
  bool is_path_separator(char ch) const noexcept { return ch == '/' || (special() && ch == '\\'); }

  void set_scheme(std::string_view lowercase_scheme);
  void copy_scheme_from_base();
  void copy_authority_from_base();
  void copy_path_from_base();
  void copy_query_from_base();
  void begin_path() noexcept { url_.path_begin_ = url_.href_.size(); }
  void begin_query();
  void begin_fragment();
  void shorten_path();
  std::string_view base_first_segment() const noexcept;

  std::string_view in_;
  std::size_t p_ = 0;
  const Url* base_;
  Url url_;
};

}  // namespace nrv::url_detail
