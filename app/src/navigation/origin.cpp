/*
 * Compares two URLs by their origins using the library's origin comparison.
 */
#include "navigation/origin.hpp"

namespace nrv::app {

bool same_origin(const Url& a, const Url& b) { return nrv::same_origin(a.origin(), b.origin()); }

}  // namespace nrv::app
