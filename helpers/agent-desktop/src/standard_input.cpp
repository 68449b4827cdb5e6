/*
 * Reads all of a descriptor into a string, then checks it as strict UTF-8. One decoder serves both
 * valid_utf8, which passes no output, and decode_utf8. decode takes each lead byte through
 * sequence_of, checks the continuation bytes, and rejects overlong forms, surrogates and values
 * past 0x10FFFF.
 */
#include "standard_input.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

namespace nrv::desktop {

namespace {

// The length of the sequence that `lead` starts, and the least value it may carry.
bool sequence_of(unsigned char lead, std::size_t& length, char32_t& value, char32_t& least) {
  // A stray continuation byte (0x80–0xBF) or a byte from 0xF8 up starts no sequence and returns
  // false. least is the smallest value its length may hold, so C0 80, which decodes to 0, is
  // overlong and rejected.
  if (lead < 0x80) {
    length = 1;
    value = lead;
    least = 0;
  } else if ((lead & 0xe0) == 0xc0) {
    length = 2;
    value = lead & 0x1f;
    least = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3;
    value = lead & 0x0f;
    least = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4;
    value = lead & 0x07;
    least = 0x10000;
  } else {
    return false;
  }
  return true;
}

bool decode(const std::string& text, std::u32string* out) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t length = 0;
    char32_t value = 0;
    char32_t least = 0;
    // The length check rejects a sequence cut off by the end of the text.
    if (!sequence_of(static_cast<unsigned char>(text[at]), length, value, least) ||
        at + length > text.size()) {
      return false;
    }
    for (std::size_t i = 1; i < length; ++i) {
      const auto next = static_cast<unsigned char>(text[at + i]);
      if ((next & 0xc0) != 0x80) {
        return false;
      }
      value = (value << 6) | (next & 0x3f);
    }
    // For example, F4 90 80 80 gives 0x110000 and ED A0 80 gives the surrogate 0xD800; both are
    // rejected.
    if (value < least || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) {
      return false;
    }
    if (out != nullptr) {
      out->push_back(value);
    }
    at += length;
  }
  return true;
}

}  // namespace

std::expected<std::string, HelperError> read_standard_input(int fd, std::size_t limit) {
  std::string text;
  std::array<char, 65536> buffer{};
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return std::unexpected(helper_error("INVALID_INPUT", "Couldn't read the standard input.",
                                          "Pass the text on standard input."));
    }
    if (n == 0) {
      break;
    }
    text.append(buffer.data(), static_cast<std::size_t>(n));
    // Checked after each read, so a text of exactly `limit` bytes passes. The read stops at the
    // first chunk that goes past the limit, without reading the rest.
    if (text.size() > limit) {
      return std::unexpected(helper_error("TEXT_TOO_LONG",
                                          fmt::format("The text is longer than {} bytes.", limit),
                                          "Pass a shorter text."));
    }
  }
  if (!valid_utf8(text)) {
    return std::unexpected(
        helper_error("INVALID_INPUT", "The text is not valid UTF-8.", "Pass the text as UTF-8."));
  }
  return text;
}

bool valid_utf8(const std::string& text) { return decode(text, nullptr); }

std::u32string decode_utf8(const std::string& text) {
  std::u32string out;
  // decode's result is dropped. On malformed input the output holds only the values before the
  // first bad sequence.
  decode(text, &out);
  return out;
}

}  // namespace nrv::desktop
