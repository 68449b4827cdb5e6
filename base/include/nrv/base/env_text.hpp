#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nrv {

// The value of an environment variable when it is set and is valid UTF-8 text; nothing when it is
// unset or holds bytes that are not UTF-8, so that no caller reads half of a broken value. An
// empty value is still a value: what empty or blank means is the caller's rule.
std::optional<std::string> environment_text(std::string_view name);

}  // namespace nrv
