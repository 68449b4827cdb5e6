/*
 * Builds a 128-entry bitmask table at compile time, one bit per encode set for each ASCII byte,
 * and uses it to percent-encode and percent-decode text. Encoding walks the input once. ASCII
 * bytes outside the chosen set are copied in runs, and ASCII bytes inside it become %XX. Every
 * byte from 0x80 up is first checked as UTF-8: a well-formed sequence is encoded byte by byte, and
 * an ill-formed part becomes the encoded replacement character.
 */
#include "percent_encoding.hpp"

#include <array>

namespace nrv::url_detail {
namespace {

constexpr std::array<std::uint8_t, 128> make_ascii_table() {
  std::array<std::uint8_t, 128> table{};
  // Bits are ORed in, so a character named in several calls ends up in the union of their sets.
  auto add = [&table](std::string_view chars, std::uint8_t sets) {
    for (char c : chars) table[static_cast<unsigned char>(c)] |= sets;
  };
  // Every set contains the C0 controls and DEL, and each set below contains the one before it
  // (the special-query set extends the query set, the path set extends the query set).
  constexpr std::uint8_t all =
      kC0ControlSet | kFragmentSet | kQuerySet | kSpecialQuerySet | kPathSet | kUserinfoSet;
  for (unsigned c = 0; c < 0x20; ++c) table[c] |= all;
  table[0x7F] |= all;
  add(" \"<>", kFragmentSet | kQuerySet | kSpecialQuerySet | kPathSet | kUserinfoSet);
  add("`", kFragmentSet | kPathSet | kUserinfoSet);
  add("#", kQuerySet | kSpecialQuerySet | kPathSet | kUserinfoSet);
  add("'", kSpecialQuerySet);
  add("?^{}", kPathSet | kUserinfoSet);
  add("/:;=@[\\]|", kUserinfoSet);
  return table;
}

constexpr std::array<std::uint8_t, 128> kAscii = make_ascii_table();
constexpr char kHex[] = "0123456789ABCDEF";

void append_byte_encoded(std::string& out, unsigned char byte) {
  // High nibble then low nibble, written with uppercase digits, so 0x7F becomes "%7F".
  const char triple[3] = {'%', kHex[byte >> 4], kHex[byte & 0xF]};
  out.append(triple, 3);
}

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool in_encode_set(unsigned char byte, EncodeSet set) noexcept {
  // Bytes from 0x80 up are in every set; only ASCII bytes look up the table.
  return byte >= 0x80 || (kAscii[byte] & set) != 0;
}

std::size_t utf8_sequence_length(std::string_view text, std::size_t i, std::size_t& skip) noexcept {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t needed = 0;
  // The allowed range for the first continuation byte. E0, ED, F0 and F4 narrow it to exclude
  // overlong forms, surrogates and code points above U+10FFFF, and after the first continuation
  // byte it widens back to 80..BF.
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    if (lead == 0xE0) lower = 0xA0;
    if (lead == 0xED) upper = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    if (lead == 0xF0) lower = 0x90;
    if (lead == 0xF4) upper = 0x8F;
  } else {
    skip = 1;
    return 0;
  }
  std::size_t length = 1;
  // Example: E0 80 stops at length 1 because 80 is below A0, so skip is 1 and the 80 later becomes
  // its own U+FFFD. A truncated E2 82 at the end stops at length 2, and both bytes make one
  // U+FFFD.
  for (; length <= needed; ++length) {
    if (i + length >= text.size()) break;
    const auto next = static_cast<unsigned char>(text[i + length]);
    if (next < lower || next > upper) break;
    lower = 0x80;
    upper = 0xBF;
  }
  if (length == needed + 1) return length;
  skip = length;
  return 0;
}

void append_percent_encoded(std::string& out, std::string_view text, EncodeSet set) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if ((kAscii[byte] & set) != 0) {
        append_byte_encoded(out, byte);
        ++i;
        continue;
      }
      // Takes the longest run of ASCII bytes outside the set so it can be copied with a single
      // append.
      std::size_t run = i + 1;
      while (run < text.size()) {
        const auto next = static_cast<unsigned char>(text[run]);
        if (next >= 0x80 || (kAscii[next] & set) != 0) break;
        ++run;
      }
      out.append(text.data() + i, run - i);
      i = run;
      continue;
    }
    std::size_t skip = 0;
    const std::size_t length = utf8_sequence_length(text, i, skip);
    if (length == 0) {
      // The percent-encoded UTF-8 form of U+FFFD, written once per maximal ill-formed part.
      out.append("%EF%BF%BD");
      i += skip;
      continue;
    }
    for (std::size_t k = 0; k < length; ++k) {
      append_byte_encoded(out, static_cast<unsigned char>(text[i + k]));
    }
    i += length;
  }
}

void append_percent_decoded(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both hex digits must lie inside the text; a '%' near the end or before non-hex characters is
    // copied unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        // The decoded byte is emitted as it is, so the result need not be valid UTF-8.
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
}

}  // namespace nrv::url_detail
