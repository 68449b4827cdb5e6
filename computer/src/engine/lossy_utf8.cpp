/*
 * Turns arbitrary bytes into well-formed UTF-8: valid sequences are copied as they are, and each
 * maximal ill-formed subsequence becomes one kReplacement (U+FFFD).
 */
#include "engine/lossy_utf8.hpp"

#include <cstdint>

namespace nrv::engine_detail {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t needed = 0;
    // These bound the next continuation byte. They narrow only for the first byte after E0, ED, F0
    // and F4, refusing overlong forms, surrogates and code points past U+10FFFF, then reset to
    // 80–BF.
    unsigned char lower = 0x80, upper = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      needed = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      needed = 2;
      if (b == 0xE0) lower = 0xA0;
      if (b == 0xED) upper = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      needed = 3;
      if (b == 0xF0) lower = 0x90;
      if (b == 0xF4) upper = 0x8F;
    } else {
      // Stray continuation bytes, C0, C1 and F5–FF are replaced one byte at a time.
      out += kReplacement;
      ++i;
      continue;
    }
    // Take continuation bytes while they fit; a byte that does not ends the subpart, which is
    // replaced as one, and is then read afresh.
    std::size_t j = i + 1;
    std::size_t seen = 0;
    while (seen < needed && j < n) {
      auto c = static_cast<unsigned char>(bytes[j]);
      if (c < lower || c > upper) {
        break;
      }
      lower = 0x80;
      upper = 0xBF;
      ++seen;
      ++j;
    }
    if (seen == needed) {
      out.append(bytes.substr(i, j - i));
    } else {
      out += kReplacement;
    }
    // i moves to the byte that broke the sequence, not past it, so E2 41 gives U+FFFD and then
    // "A".
    i = j;
  }
  return out;
}

}  // namespace nrv::engine_detail
