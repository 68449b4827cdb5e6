/*
 * Text helpers that count UTF-8 characters by their lead bytes, skipping continuation bytes of the
 * form 10xxxxxx, so a cut never splits a character; the bytes are not checked to be valid UTF-8.
 * Beside them are ASCII-only lowercasing, a fixed-length token check, and a test for a setting
 * phrased as "enabled" followed by a word.
 */
#include "nrv/base/text.hpp"

#include <array>

#include "nrv/base/product.hpp"

namespace nrv {
namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0U) == 0x80U; }

// Byte offset just past the first n characters.
std::size_t prefix_bytes(std::string_view text, std::size_t n) {
  // For "héllo", where é is two bytes, n = 2 returns 3: the inner loop skips é's continuation byte
  // before its character is counted.
  std::size_t i = 0;
  std::size_t chars = 0;
  while (i < text.size()) {
    if (chars == n) {
      return i;
    }
    ++i;
    while (i < text.size() && is_continuation(static_cast<unsigned char>(text[i]))) {
      ++i;
    }
    ++chars;
  }
  return text.size();
}

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_token_char(char c) { return is_word_char(c) || c == '-'; }

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return lowered;
}

std::string truncate_chars(std::string_view text, std::size_t n) {
  return std::string(text.substr(0, prefix_bytes(text, n)));
}

std::string take_chars(std::string_view chars, std::size_t n) { return truncate_chars(chars, n); }

std::string last_chars(std::string_view text, std::size_t n) {
  std::size_t start = text.size();
  // Walks back until n lead bytes have been passed; "héllo" with n = 4 stops at offset 1 and gives
  // "éllo".
  for (std::size_t taken = 0; start > 0 && taken < n;) {
    --start;
    if (!is_continuation(static_cast<unsigned char>(text[start]))) {
      ++taken;
    }
  }
  return std::string(text.substr(start));
}

std::size_t count_chars(std::string_view text) {
  std::size_t chars = 0;
  for (char c : text) {
    if (!is_continuation(static_cast<unsigned char>(c))) {
      ++chars;
    }
  }
  return chars;
}

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_continuation(byte)) {
      continue;
    }
    // A four-byte sequence is a character outside the Basic Multilingual Plane: a surrogate pair.
    units += (byte >= 0xF0U) ? 2 : 1;
  }
  return units;
}

bool is_token(std::string_view text, TokenKind kind) {
  // A token is the prefix, the kind letter, "1" and "_", then only letters, digits, "_" or "-"
  // from byte 6 up to the fixed length.
  if (text.size() != kTokenLength) {
    return false;
  }
  const std::array<char, 3> tail{static_cast<char>(kind), '1', '_'};
  if (text.substr(0, kShortWord.size()) != kShortWord ||
      text.substr(kShortWord.size(), 3) != std::string_view(tail.data(), tail.size())) {
    return false;
  }
  for (char c : text.substr(6)) {
    if (!is_token_char(c)) {
      return false;
    }
  }
  return true;
}

bool enabled_word_says(std::string_view text, std::string_view word1, std::string_view word2,
                       std::string_view word3) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  constexpr std::string_view kEnabled = "enabled";
  const std::array<std::string_view, 3> words{word1, word2, word3};
  const std::string_view haystack = lower;

  // The text is lowercased first, so only lowercase words can match. Each "enabled" may be
  // followed by up to four non-word characters and then a whole word; "Enabled: true" matches
  // "true" at a gap of two.
  for (auto at = haystack.find(kEnabled); at != std::string_view::npos;
       at = haystack.find(kEnabled, at + 1)) {
    const std::size_t after = at + kEnabled.size();
    for (std::size_t gap = 0; gap <= 4; ++gap) {
      if (after + gap > haystack.size()) {
        break;
      }
      if (gap > 0 && is_word_char(haystack[after + gap - 1])) {
        break;  // a word character inside the gap: this occurrence says nothing
      }
      const std::string_view rest = haystack.substr(after + gap);
      for (std::string_view word : words) {
        if (!rest.starts_with(word)) {
          continue;
        }
        // The word must end at the text's end or before a non-word character, so "trueish" does
        // not match "true".
        if (rest.size() == word.size() || !is_word_char(rest[word.size()])) {
          return true;
        }
      }
    }
  }
  return false;
}

}  // namespace nrv
