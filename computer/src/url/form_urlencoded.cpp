/*
 * Parses application/x-www-form-urlencoded text into an ordered list of name and value pairs.
 * form_urlencoded_parse splits the text at each '&', skips empty pieces, splits each piece at its
 * first '=' and passes both halves to form_decode, which turns '+' into blanks, percent-decodes
 * and replaces ill-formed UTF-8.
 */
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nrv/computer/url.hpp"
#include "url/percent_encoding.hpp"

namespace nrv {
namespace {

// One name or value: "+" is a blank, "%XX" a byte, then the bytes read as UTF-8 without failure.
std::string form_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  std::size_t start = 0;
  for (std::size_t plus = text.find('+'); plus != std::string_view::npos;
       plus = text.find('+', start)) {
    // Splitting at each '+' before percent-decoding means only a literal '+' becomes a blank,
    // while "%2B" still decodes to a plus sign.
    url_detail::append_percent_decoded(bytes, text.substr(start, plus - start));
    bytes.push_back(' ');
    start = plus + 1;
  }
  url_detail::append_percent_decoded(bytes, text.substr(start));

  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    if (static_cast<unsigned char>(bytes[at]) < 0x80) {
      out.push_back(bytes[at++]);
      continue;
    }
    std::size_t skip = 0;
    // A byte from 0x80 up is checked as the start of a UTF-8 sequence; a zero length means
    // ill-formed, so U+FFFD is written and skip bytes are passed over.
    const std::size_t length = url_detail::utf8_sequence_length(bytes, at, skip);
    if (length > 0) {
      out.append(bytes, at, length);
      at += length;
    } else {
      out += "\xEF\xBF\xBD";
      at += skip;
    }
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> form_urlencoded_parse(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (piece.empty()) {
      continue;
    }
    // Without '=' the whole piece is the name and the value is empty, so "a&b=1" gives ("a","")
    // and ("b","1"); duplicate names are all kept in order.
    const std::size_t eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    pairs.emplace_back(form_decode(name), form_decode(value));
  }
  return pairs;
}

}  // namespace nrv
