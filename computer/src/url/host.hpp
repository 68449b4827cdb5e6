#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "nrv/computer/url.hpp"

namespace nrv::url_detail {

// Parses `input` (the host as written in a URL, not yet percent-decoded) and appends the
// host's serialization to `out`. `special` is whether the URL's scheme is special: other
// schemes get an opaque host. On failure `out` keeps an unspecified tail.
std::expected<void, UrlError> append_host(std::string& out, std::string_view input, bool special);

}  // namespace nrv::url_detail
