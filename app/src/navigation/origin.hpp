#pragma once

#include "nrv/computer/url.hpp"

namespace nrv::app {

// Whether two URLs share an origin: both tuple origins with the same scheme, host and port (the
// scheme's default port filled in). An opaque origin is the same as no other.
bool same_origin(const Url& a, const Url& b);

}  // namespace nrv::app
