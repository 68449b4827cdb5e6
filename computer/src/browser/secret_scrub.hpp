#pragma once

// A secret's value wherever it shows outside its own field: in a text of the page, a frame's
// read, a tab's title or address. Short values stay readable where they could as well be a
// price, a year or an order number.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nrv {

// Stands where a secret field's value shows inside another text.
inline constexpr std::string_view kSecretTextHidden = "(hidden: a secret)";

// Values shorter than this many characters are hidden only in their own field.
inline constexpr std::size_t kShortestScrubbedSecret = 4;
// Values shorter than this many characters are hidden only as whole words, and where they are
// digits, not inside a longer number.
inline constexpr std::size_t kShortestSecretAnywhere = 6;

// The text with every occurrence of each value replaced by kSecretTextHidden, within the limits
// above; a value of 12 to 19 digits with blanks or hyphens (a card number) is found however
// the text groups those digits. A value also counts as written into an address (percent
// encoded) or into a read's quoted name (with its quotes escaped).
std::string scrub_secrets(std::string_view text, const std::vector<std::string>& values);

// Whether scrub_secrets would hide anything of the text.
bool shows_secret(std::string_view text, const std::vector<std::string>& values);

// How many places of the text scrub_secrets would hide.
std::size_t secret_copies(std::string_view text, const std::vector<std::string>& values);

}  // namespace nrv
