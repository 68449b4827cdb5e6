#pragma once

// The text a command reads from its standard input: all of it, UTF-8, up to a limit.

#include <cstddef>
#include <expected>
#include <string>

#include "envelope.hpp"

namespace nrv::desktop {

std::expected<std::string, HelperError> read_standard_input(int fd, std::size_t limit);

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool valid_utf8(const std::string& text);

// The Unicode scalar values of a well-formed UTF-8 text.
std::u32string decode_utf8(const std::string& text);

}  // namespace nrv::desktop
