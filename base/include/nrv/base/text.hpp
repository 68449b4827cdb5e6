#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nrv {

// The first n characters (Unicode scalar values) of a UTF-8 text, never splitting one.
std::string truncate_chars(std::string_view text, std::size_t n);
// The same cut, for callers that hand over a character sequence rather than a finished text.
std::string take_chars(std::string_view chars, std::size_t n);
// The last n characters of a UTF-8 text, never splitting one.
std::string last_chars(std::string_view text, std::size_t n);

// The text with A-Z as a-z, every other byte as it is (names, keys and file extensions).
std::string ascii_lower(std::string_view text);

// Number of characters (Unicode scalar values) in a UTF-8 text; a stray byte counts as one.
std::size_t count_chars(std::string_view text);
// Length in UTF-16 code units, the unit in which the server counts lengths.
std::size_t utf16_length(std::string_view text);

// Every token the web app hands out: "nrv" + kind letter + "1_" + 43 of [A-Za-z0-9_-].
enum class TokenKind : char { Device = 'd', Cloud = 'e', Ticket = 't', VoiceAttestation = 'v' };
inline constexpr std::size_t kTokenLength = 49;

bool is_token(std::string_view text, TokenKind kind);
inline bool is_device_token(std::string_view text) { return is_token(text, TokenKind::Device); }
inline bool is_cloud_token(std::string_view text) { return is_token(text, TokenKind::Cloud); }
inline bool is_ticket(std::string_view text) { return is_token(text, TokenKind::Ticket); }
inline bool is_voice_attestation(std::string_view text) {
  return is_token(text, TokenKind::VoiceAttestation);
}

// Whether a recording-state answer says "enabled" followed (after at most four non-word
// characters) by one of the three words, as a whole word.
bool enabled_word_says(std::string_view text, std::string_view word1, std::string_view word2,
                       std::string_view word3);

}  // namespace nrv
