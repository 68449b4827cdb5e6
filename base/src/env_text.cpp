#include "nrv/base/env_text.hpp"

#include <cstdlib>

namespace nrv {
namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0U) == 0x80U; }

// Well-formed UTF-8 only: no overlong forms, no surrogates, nothing past U+10FFFF, no sequence
// cut short.
bool is_valid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t at = 0;
  while (at < size) {
    const unsigned char lead = bytes[at];
    std::size_t length = 0;
    // The range the second byte must lie in; it is narrower than a plain continuation byte where
    // the lead alone would allow an overlong form, a surrogate or a code point past U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) {
        low = 0xA0;
      } else if (lead == 0xED) {
        high = 0x9F;
      }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) {
        low = 0x90;
      } else if (lead == 0xF4) {
        high = 0x8F;
      }
    } else {
      return false;
    }
    if (length > size - at) {
      return false;
    }
    if (length > 1 && (bytes[at + 1] < low || bytes[at + 1] > high)) {
      return false;
    }
    for (std::size_t i = 2; i < length; ++i) {
      if (!is_continuation(bytes[at + i])) {
        return false;
      }
    }
    at += length;
  }
  return true;
}

}  // namespace

std::optional<std::string> environment_text(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !is_valid_utf8(value)) {
    return std::nullopt;
  }
  return std::string(value);
}

}  // namespace nrv
