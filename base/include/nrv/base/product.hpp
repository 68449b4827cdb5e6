#pragma once

#include <string_view>

namespace nrv {

inline constexpr std::string_view kProductName = "Norvessa";
inline constexpr std::string_view kIdentifier = "ai.norvessa.desktop";
inline constexpr std::string_view kLinkScheme = "norvessa";
// The three-letter word that starts every token, log target and temporary folder of the product.
inline constexpr std::string_view kShortWord = "nrv";

}  // namespace nrv
