#pragma once

// Standard base64 (A-Z a-z 0-9 + /, "=" padding).

#include <optional>
#include <string>
#include <string_view>

namespace nrv {

std::string base64_encode(std::string_view bytes);

// Strict decoding: only the standard alphabet, padding where the length needs it and nowhere
// else, no white space; leftover bits must be zero. Nothing for any other text.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace nrv
