#pragma once

// The end of the private browser when the application quits.

#include "nrv/computer/browser_config.hpp"

namespace nrv {

// Ends the private browser and the helper's background process that served it (which would
// otherwise outlive the application, holding a connection to a browser that is gone); the
// profile stays. Blocking: it reads /proc.
void close_private_browser(const BrowserConfig& config);

}  // namespace nrv
