#pragma once

// The one handler of menu clicks, for the application menu and the tray menu alike: an item is
// known only by its id.

#include <string_view>

#include "nrv/framework/app.hpp"

namespace nrv::app {

inline constexpr std::string_view kOpenAtLoginWarning = "open at login: {}";

// Acts on the item's id; an id it does not know is ignored. Main thread; never waits.
void on_menu_event(const framework::App& app, const framework::MenuEvent& event);

// Flips the start-at-login registration (a failed query counts as not registered), then
// refreshes the tray.
void toggle_open_at_login(const framework::App& app);

// The quit entry: the first call starts the quit task, later ones do nothing.
void request_quit(const framework::App& app);

}  // namespace nrv::app
