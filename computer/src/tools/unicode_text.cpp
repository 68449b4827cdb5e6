#include "nrv/computer/unicode_text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <vector>

namespace nrv {

Utf8Char decode_utf8(std::string_view text, std::size_t at) noexcept {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto size = static_cast<std::int32_t>(text.size());
  auto i = static_cast<std::int32_t>(at);
  const std::int32_t start = i;
  UChar32 c = 0;
  U8_NEXT(bytes, i, size, c);
  if (c < 0) {
    return {U'\uFFFD', 1};
  }
  return {static_cast<char32_t>(c), static_cast<std::size_t>(i - start)};
}

bool is_unicode_white_space(char32_t c) noexcept {
  return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}
bool is_unicode_uppercase(char32_t c) noexcept {
  return u_isUUppercase(static_cast<UChar32>(c)) != 0;
}
bool is_unicode_lowercase(char32_t c) noexcept {
  return u_isULowercase(static_cast<UChar32>(c)) != 0;
}
bool is_unicode_numeric(char32_t c) noexcept {
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}
bool is_unicode_alphanumeric(char32_t c) noexcept {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0 ||
         is_unicode_numeric(c);
}

std::string_view trim_unicode(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Char ch = decode_utf8(text, begin);
    if (!is_unicode_white_space(ch.code)) {
      break;
    }
    begin += ch.length;
  }
  std::size_t end = begin;  // just past the last character that is not white space
  for (std::size_t at = begin; at < text.size();) {
    const Utf8Char ch = decode_utf8(text, at);
    at += ch.length;
    if (!is_unicode_white_space(ch.code)) {
      end = at;
    }
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) noexcept { return trim_unicode(text).empty(); }

std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool blank = false;
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Char ch = decode_utf8(text, at);
    if (is_unicode_white_space(ch.code)) {
      blank = !out.empty();
    } else {
      if (blank) {
        out.push_back(' ');
        blank = false;
      }
      out.append(text, at, ch.length);
    }
    at += ch.length;
  }
  return out;
}

std::string unicode_lower(std::string_view text) {
  bool ascii = true;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
    return out;
  }

  // Through UTF-16, ICU's form for case mapping; ill-formed bytes become U+FFFD.
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t units = 0;
  u_strFromUTF8WithSub(nullptr, 0, &units, text.data(), static_cast<std::int32_t>(text.size()),
                       0xFFFD, nullptr, &status);
  status = U_ZERO_ERROR;
  std::vector<UChar> wide(static_cast<std::size_t>(units) + 1);
  u_strFromUTF8WithSub(wide.data(), static_cast<std::int32_t>(wide.size()), &units, text.data(),
                       static_cast<std::int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) {
    return std::string(text);
  }

  // A lower-case mapping grows a text by at most a factor of three.
  std::vector<UChar> lower(static_cast<std::size_t>(units) * 3 + 1);
  status = U_ZERO_ERROR;
  const std::int32_t lower_units = u_strToLower(
      lower.data(), static_cast<std::int32_t>(lower.size()), wide.data(), units, "", &status);
  if (U_FAILURE(status)) {
    return std::string(text);
  }

  std::int32_t bytes = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &bytes, lower.data(), lower_units, &status);
  std::string out(static_cast<std::size_t>(bytes), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), bytes, &bytes, lower.data(), lower_units, &status);
  if (U_FAILURE(status)) {
    return std::string(text);
  }
  return out;
}

}  // namespace nrv
