#pragma once

#include <string>
#include <string_view>

namespace nrv::engine_detail {

// Bytes read as UTF-8, each maximal ill-formed subsequence replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace nrv::engine_detail
