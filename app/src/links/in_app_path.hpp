#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nrv::app {

inline constexpr std::size_t kMaxInAppPathBytes = 512;

// An owned copy of the text when it is an in-app path: 1 to 512 bytes of UTF-8, beginning with
// "/" but not "//", with no backslash and no control character (U+0000 to U+001F, U+007F to
// U+009F); otherwise nothing.
std::optional<std::string> check_in_app_path(std::string_view text);

}  // namespace nrv::app
