#pragma once

#include <source_location>
#include <string_view>

namespace nrv::app {

// Ends the process at once for a broken invariant: the message and where it was raised go to
// standard error, then the process aborts without unwinding, so nothing half-done (a settings
// save, the window state) is written on the way out.
[[noreturn]] void fatal(std::string_view message,
                        std::source_location where = std::source_location::current());

}  // namespace nrv::app
