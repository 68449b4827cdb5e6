#pragma once

// The helper reads any argument that begins with "-" as one of its options. An agent's text that
// lands in an argument position of its own (a button, a direction, an app, a key combination)
// and begins with "-" is therefore refused before the helper runs. Refs and numbers are written
// by the engine and are never checked here.

#include <optional>
#include <string_view>

#include "nrv/computer/engine_outcome.hpp"

namespace nrv::desktop_detail {

// How much of the refused value the refusal quotes, in characters.
inline constexpr std::size_t kQuotedValueChars = 100;

// The error outcome for a value that begins with "-", naming what it was meant to be ("a key",
// "a button", ...); nothing for any other value.
std::optional<EngineOutcome> leading_dash_refusal(std::string_view what, std::string_view value);

}  // namespace nrv::desktop_detail
