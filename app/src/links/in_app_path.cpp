#include "links/in_app_path.hpp"

#include "nrv/computer/unicode_text.hpp"

namespace nrv::app {

std::optional<std::string> check_in_app_path(std::string_view text) {
  if (text.empty() || text.size() > kMaxInAppPathBytes || text.front() != '/' ||
      text.starts_with("//")) {
    return std::nullopt;
  }
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Char ch = decode_utf8(text, at);
    // A byte that is not UTF-8 makes no text at all, so it is no path either.
    const bool broken = ch.code == U'\uFFFD' && ch.length == 1;
    const bool control = ch.code <= 0x1f || (ch.code >= 0x7f && ch.code <= 0x9f);
    if (broken || control || ch.code == U'\\') {
      return std::nullopt;
    }
    at += ch.length;
  }
  return std::string(text);
}

}  // namespace nrv::app
