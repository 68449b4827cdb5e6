/*
 * Encodes bytes as standard padded base64 and decodes it back strictly, using the 64-character
 * alphabet and a 256-entry reverse table built at compile time. Decoding accepts only text whose
 * length is a multiple of four, with '=' padding only in the final group and the unused low bits
 * of the last data character set to zero. Any other input yields nullopt.
 */
#include "nrv/computer/base64.hpp"

#include <array>
#include <cstdint>

namespace nrv {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  // Every byte outside the alphabet, '=' included, maps to kInvalid, so one lookup both decodes
  // and validates.
  table.fill(kInvalid);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> kDecode = make_decode_table();

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give 8 characters, and no bytes
  // give an empty string.
  out.resize((bytes.size() + 2) / 3 * 4);
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t full = bytes.size() / 3 * 3;
  char* dst = out.data();
  for (std::size_t i = 0; i < full; i += 3) {
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    *dst++ = kAlphabet[(v >> 18) & 63];
    *dst++ = kAlphabet[(v >> 12) & 63];
    *dst++ = kAlphabet[(v >> 6) & 63];
    *dst++ = kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - full;
  if (rest > 0) {
    // Example: "Ma" (0x4D 0x61) gives v = 0x4D6100, which encodes as "TWE=".
    std::uint32_t v = std::uint32_t{in[full]} << 16;
    if (rest == 2) {
      v |= std::uint32_t{in[full + 1]} << 8;
    }
    *dst++ = kAlphabet[(v >> 18) & 63];
    *dst++ = kAlphabet[(v >> 12) & 63];
    *dst++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *dst++ = '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') {
    // A single '=' means the last group carries two bytes; "==" means it carries one.
    padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  // A padded last group is left to the tail code below; an '=' anywhere else maps to kInvalid
  // inside the loop.
  std::size_t body = text.size() - (padding > 0 ? 4 : 0);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint8_t a = kDecode[in[i]], b = kDecode[in[i + 1]], c = kDecode[in[i + 2]],
                 d = kDecode[in[i + 3]];
    if (a == kInvalid || b == kInvalid || c == kInvalid || d == kInvalid) {
      return std::nullopt;
    }
    std::uint32_t v =
        (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
    out.push_back(static_cast<char>(v & 0xff));
  }
  if (padding > 0) {
    std::size_t i = body;
    std::uint8_t a = kDecode[in[i]], b = kDecode[in[i + 1]];
    if (a == kInvalid || b == kInvalid) {
      return std::nullopt;
    }
    if (padding == 2) {
      // One byte: the second character's low four bits must be zero.
      if ((b & 0x0f) != 0) {
        return std::nullopt;
      }
      out.push_back(static_cast<char>((a << 2) | (b >> 4)));
    } else {
      std::uint8_t c = kDecode[in[i + 2]];
      // The low two bits of the third character carry no output byte and must be zero. Decoding
      // "TWE=" gives 'M' from (19<<2)|(22>>4) and 'a' from ((22&15)<<4)|(4>>2).
      if (c == kInvalid || (c & 0x03) != 0) {
        return std::nullopt;
      }
      out.push_back(static_cast<char>((a << 2) | (b >> 4)));
      out.push_back(static_cast<char>(((b & 0x0f) << 4) | (c >> 2)));
    }
  }
  return out;
}

}  // namespace nrv
