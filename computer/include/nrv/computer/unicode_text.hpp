#pragma once

// Unicode-aware text tests on UTF-8 texts, as the safety checks need them: white space, case
// and letter classes follow the Unicode character database (through ICU).

#include <cstddef>
#include <string>
#include <string_view>

namespace nrv {

// One character read from UTF-8 text. A byte that does not start a well-formed sequence is read
// as U+FFFD with a length of one, so a walk over any text always advances.
struct Utf8Char {
  char32_t code;
  std::size_t length;
};
Utf8Char decode_utf8(std::string_view text, std::size_t at) noexcept;

bool is_unicode_white_space(char32_t c) noexcept;   // the White_Space property
bool is_unicode_uppercase(char32_t c) noexcept;     // the Uppercase property
bool is_unicode_lowercase(char32_t c) noexcept;     // the Lowercase property
bool is_unicode_numeric(char32_t c) noexcept;       // general categories Nd, Nl and No
bool is_unicode_alphanumeric(char32_t c) noexcept;  // Alphabetic, or numeric as above

// The text without its leading and trailing white space.
std::string_view trim_unicode(std::string_view text) noexcept;
// Empty, or made only of white space.
bool is_blank(std::string_view text) noexcept;
// The text with each run of white space made one blank and none at either end, as a read writes
// a name.
std::string collapse_white_space(std::string_view text);
// The full Unicode lower-case mapping of the text (language-neutral).
std::string unicode_lower(std::string_view text);

}  // namespace nrv
