#pragma once

// Services of the tray and the windows that the page bridge calls: the tray's and the main
// window's own operations, unless a ShellServices in the managed state stands in for one of them
// (tests record the calls this way).

#include <functional>
#include <string>

#include "nrv/computer/url.hpp"
#include "nrv/framework/app.hpp"

namespace nrv::app {

// Each set member replaces that service; empty members leave the real one in place.
struct ShellServices {
  // Rebuilds the tray menu and tooltip from the current state.
  std::function<void(const framework::App&)> refresh_tray;
  // Tells the overlay whether the agent is acting.
  std::function<void(const framework::App&, bool acting)> emit_overlay_acting;
  // Ends the acting indication a while after the last action.
  std::function<void(const framework::App&)> spawn_acting_timer;
  // Navigates, shows and focuses the main window, creating it when missing.
  std::function<void(const framework::App&, const Url& url)> show_main_at;
  // Shows and focuses the main window, creating it at the app URL when missing.
  std::function<void(const framework::App&)> show_main_window;
};

void refresh_tray_service(const framework::App& app);
void emit_overlay_acting_service(const framework::App& app, bool acting);
void spawn_acting_timer_service(const framework::App& app);
void show_main_at_service(const framework::App& app, const Url& url);
void show_main_window_service(const framework::App& app);

inline constexpr const char* kAppLogTarget = "norvessa_desktop_lib";

// A desktop notification through the notification plugin; a failure is logged as the warning
// "notification: {}".
void notify(const framework::App& app, const std::string& title, const std::string& body);

}  // namespace nrv::app
