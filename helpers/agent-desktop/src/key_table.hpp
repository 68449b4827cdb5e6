#pragma once

// The keys press may press: the shared key-name table (nrv/base/key_names.hpp), nothing else. An
// agent's key text is only ever looked up there, never handed to the X library's own name look-up,
// which also knows keys that power the machine off, put it to sleep, log the person out or end the
// X server.

#include <expected>
#include <string_view>
#include <vector>

#include "envelope.hpp"

namespace nrv::desktop {

// The keysyms of a combination such as "ctrl+shift+t", in pressing order. Names are compared
// without letter case; cmd, meta, super, command and control press ctrl, opt and option press
// alt. Unknown names, empty parts, combinations without a key and the console-switching
// ctrl+alt+F1 to F12 are refused.
std::expected<std::vector<unsigned long>, HelperError> parse_key_combination(std::string_view text);

}  // namespace nrv::desktop
