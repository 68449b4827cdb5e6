/*
 * Parses an HTTP/1.1 request head and builds the server's side of a WebSocket handshake: the
 * accept value, the frames sent to the client, and a comparison for a secret a client presents.
 * parse_head yields the lower-cased headers that has_token and websocket_accept then read.
 */
#include "browser/websocket.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>

#include "nrv/base/text.hpp"
#include "nrv/computer/base64.hpp"

namespace nrv {

// Expects the head without its closing blank line. An empty line, a line with no name before ':',
// a repeated header name, or a request line not ending in " HTTP/1.1" refuses the whole head. The
// target is everything between the first and last space.
std::optional<RequestHead> parse_head(std::string_view head) {
  RequestHead parsed;
  std::size_t line_end = head.find("\r\n");
  const std::string_view first = head.substr(0, line_end);
  const auto space1 = first.find(' ');
  const auto space2 = first.rfind(' ');
  // space2 == space1 means the line has one space only, so there is no target between method and
  // version.
  if (space1 == std::string_view::npos || space2 == space1 ||
      first.substr(space2 + 1) != "HTTP/1.1") {
    return std::nullopt;
  }
  parsed.method = std::string(first.substr(0, space1));
  parsed.target = std::string(first.substr(space1 + 1, space2 - space1 - 1));
  while (line_end != std::string_view::npos && line_end + 2 < head.size()) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string_view line = head.substr(
        start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return std::nullopt;
    }
    // Only the name is lower-cased; the value keeps its case, with blanks and tabs trimmed at both
    // ends.
    std::string name = ascii_lower(std::string(line.substr(0, colon)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
      value.remove_suffix(1);
    }
    if (!parsed.headers.emplace(std::move(name), std::string(value)).second) {
      return std::nullopt;
    }
  }
  return parsed;
}

// Only the value is lower-cased, so the token matches only when passed in lower case. Items are
// split on commas and trimmed of spaces, not tabs; e.g. "keep-alive, Upgrade" holds "upgrade".
bool has_token(std::string_view value, std::string_view token) {
  const std::string lower = ascii_lower(std::string(value));
  std::string_view rest = lower;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    while (!item.empty() && item.front() == ' ') {
      item.remove_prefix(1);
    }
    while (!item.empty() && item.back() == ' ') {
      item.remove_suffix(1);
    }
    if (item == token) {
      return true;
    }
    if (comma == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(comma + 1);
  }
  return false;
}

std::string websocket_accept(std::string_view key) {
  // The fixed string the WebSocket handshake appends to the client's key; the SHA-1 of the two,
  // base64-encoded, is the 28-character answer.
  const std::string joined = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest.data());
  return base64_encode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

bool same_secret(std::string_view a, std::string_view b) {
  // Unequal lengths return at once, so only the length can show in the time taken; equal lengths
  // are compared in full by CRYPTO_memcmp.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// One final frame (FIN bit set, no mask), with the length in 7, 16 or 64 big-endian bits. Example:
// a 300-byte payload gets 126, then 0x01 and 0x2C.
std::string websocket_frame(unsigned char opcode, std::string_view payload) {
  std::string out;
  out.push_back(static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(payload.size()));
  } else if (payload.size() < 65536) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(
          static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> shift) & 0xff));
    }
  }
  out.append(payload);
  return out;
}

}  // namespace nrv
