#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nrv::app {

inline constexpr std::string_view kOpenLinkHost = "open";
inline constexpr std::string_view kOpenLinkPathKey = "path";
inline constexpr std::string_view kDefaultLinkPath = "/dashboard";

// The in-app path a norvessa://open link asks for: its first "path" value when that is an in-app
// path, "/dashboard" when it has none, nothing for any other link.
std::optional<std::string> parse_open_link(std::string_view text);

// The path of the first link the program was started with, if it is an open link.
std::optional<std::string> handle_launch_links(std::span<const std::string> links);

}  // namespace nrv::app
