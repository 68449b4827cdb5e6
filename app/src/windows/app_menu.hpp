#pragma once

#include <expected>
#include <string>

#include "nrv/framework/app.hpp"
#include "nrv/framework/menu.hpp"

namespace nrv::app {

// The application menu: "Edit", "Go", "View", "Window" and "Help", with the editing and window
// commands and the shortcuts into the web app. What an item does is the menu handler's business.
framework::Menu app_menu();

// Builds the application menu and installs it as the application-wide menu; the framework's
// error when that fails.
std::expected<void, std::string> build_app_menu(const framework::App& app);

}  // namespace nrv::app
