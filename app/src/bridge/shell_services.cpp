/*
 * Sends each tray and main-window operation to the ShellServices in the managed state when it
 * exists and has that member set, and to the real tray or window function otherwise. A single set
 * member therefore replaces only its own operation. notify posts a desktop notification through
 * the notification plugin and logs a warning instead when the plugin is not in the managed state.
 */
#include "bridge/shell_services.hpp"

#include "nrv/base/log.hpp"
#include "nrv/framework/plugins/notification.hpp"
#include "tray/tray.hpp"
#include "windows/main_window.hpp"

namespace nrv::app {

namespace {

std::shared_ptr<ShellServices> services(const framework::App& app) {
  return app.try_state<ShellServices>();
}

}  // namespace

void refresh_tray_service(const framework::App& app) {
  // A ShellServices whose refresh_tray member is empty still falls through to the real tray
  // refresh below.
  if (auto found = services(app); found && found->refresh_tray) {
    found->refresh_tray(app);
    return;
  }
  refresh_tray(app);
}

void emit_overlay_acting_service(const framework::App& app, bool acting) {
  if (auto found = services(app); found && found->emit_overlay_acting) {
    found->emit_overlay_acting(app, acting);
    return;
  }
  emit_overlay_acting(app, acting);
}

void spawn_acting_timer_service(const framework::App& app) {
  if (auto found = services(app); found && found->spawn_acting_timer) {
    found->spawn_acting_timer(app);
    return;
  }
  spawn_acting_timer(app);
}

void show_main_at_service(const framework::App& app, const Url& url) {
  if (auto found = services(app); found && found->show_main_at) {
    found->show_main_at(app, url);
    return;
  }
  show_main_at(app, url);
}

void show_main_window_service(const framework::App& app) {
  if (auto found = services(app); found && found->show_main_window) {
    found->show_main_window(app);
    return;
  }
  show_main_window(app);
}

void notify(const framework::App& app, const std::string& title, const std::string& body) {
  auto warn = [](const std::string& error) {
    nrv::log_warn(kAppLogTarget, "notification: {}", error);
  };
  auto plugin = app.try_state<framework::NotificationPlugin>();
  // Without the plugin nothing is shown, and only the warning is logged.
  if (!plugin) {
    warn("the notification plugin is not running");
    return;
  }
  // Failures the plugin reports go to the same warning logger.
  plugin->show(framework::Notification{title, body}, warn);
}

}  // namespace nrv::app
