#pragma once

#include <string>
#include <string_view>

namespace nrv::url_detail {

// Domain to ASCII as browsers do it: an all-ASCII domain is only lowercased; any other
// goes through UTS #46 (nontransitional, CheckBidi and CheckJoiners on, STD3 rules off,
// hyphen and DNS length errors ignored). `domain` is UTF-8 (an ill-formed sequence counts
// as U+FFFD). Appends the result to `out`; false, with `out` as it was, on failure.
bool append_domain_to_ascii(std::string& out, std::string_view domain);

}  // namespace nrv::url_detail
