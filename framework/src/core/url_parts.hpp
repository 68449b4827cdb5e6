#pragma once

// The few pieces of a URL text that the framework compares: scheme, host, port and path. The
// texts come from the web view, which reports every address in its normalised form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nrv::framework::detail {

struct UrlParts {
  std::string scheme;                 // lower case
  std::string host;                   // lower case (ASCII), IPv6 in brackets
  std::optional<std::uint16_t> port;  // absent when none or the scheme's default
  std::string path;                   // "/" at least; without query and fragment
};

// Nothing for a text without "<scheme>://" or with a port that is not a number up to 65535.
std::optional<UrlParts> split_url(std::string_view url);

}  // namespace nrv::framework::detail
