#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nrv::url_detail {

// The percent-encode sets of the URL Standard, each a bit; a set names the ASCII bytes it
// encodes (every non-ASCII byte is always encoded).
enum EncodeSet : std::uint8_t {
  kC0ControlSet = 1 << 0,
  kFragmentSet = 1 << 1,
  kQuerySet = 1 << 2,
  kSpecialQuerySet = 1 << 3,
  kPathSet = 1 << 4,
  kUserinfoSet = 1 << 5,
};

bool in_encode_set(unsigned char byte, EncodeSet set) noexcept;

// Appends `text` percent-encoded with `set`. The text is taken as UTF-8; an ill-formed
// sequence is encoded as U+FFFD, as decoding the input would have made it.
void append_percent_encoded(std::string& out, std::string_view text, EncodeSet set);

// Appends `text` with every "%XX" (two hex digits) turned into its byte.
void append_percent_decoded(std::string& out, std::string_view text);

// Length of the well-formed UTF-8 sequence at text[i], or 0 when it is ill-formed; `skip`
// then says how many bytes make up the maximal ill-formed part (one U+FFFD).
std::size_t utf8_sequence_length(std::string_view text, std::size_t i, std::size_t& skip) noexcept;

}  // namespace nrv::url_detail
