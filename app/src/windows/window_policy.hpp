#pragma once

#include <string>

#include "navigation/navigation_rules.hpp"
#include "nrv/framework/app.hpp"

namespace nrv::app {

// Adds the shell's policy to a window that shows the web app: the page script (main frame
// only), and the navigation, new-window and download handlers.
framework::WindowBuilder attach_window_policy(const framework::App& app,
                                              framework::WindowBuilder builder, WindowKind kind,
                                              const std::string& label);

}  // namespace nrv::app
