/*
 * Maps menu item ids to actions through a fixed table that is scanned in order on each click. Most
 * actions go through the tray services, and an empty service member makes its entry do nothing.
 * Quit sets the Shell's quitting flag before it spawns the quit task.
 */
#include "tray/menu_handler.hpp"

#include <array>
#include <functional>
#include <string>

#include "nrv/base/log.hpp"
#include "settings/settings_file.hpp"
#include "shell/shell.hpp"
#include "tray/tray.hpp"

namespace nrv::app {

namespace {

TrayServices& services_of(const framework::App& app) { return tray_services(app); }

void run_action(const std::function<void()>& action) {
  if (action) {
    action();
  }
}

void show_path(const framework::App& app, std::string_view path) {
  const auto& services = services_of(app);
  // Without the service the click is dropped; otherwise the path is resolved against the Shell's
  // app URL.
  if (!services.show_main_at) {
    return;
  }
  show_main_at_path(app.state<Shell>()->app_url, path, services.show_main_at);
}

void reload_main(const framework::App& app) {
  // When there is no window labelled "main" there is nothing to reload; the reload's result is
  // ignored.
  if (auto main = app.webview_window("main")) {
    (void)main->reload();
  }
}

void flip_wake_word(const framework::App& app) {
  // Flips the stored setting, so the new value is the opposite of what the settings hold, e.g.
  // stored true sends false.
  const bool stored = settings_snapshot(app.state<Shell>()->settings_store).wake_word_enabled;
  const auto& services = services_of(app);
  if (services.set_wake_word_enabled) {
    services.set_wake_word_enabled(!stored);
  }
}

void start_talk(const framework::App& app) {
  const auto& services = services_of(app);
  if (services.start_voice_call) {
    services.start_voice_call(VoiceSource::Tray);
  }
}

using Action = void (*)(const framework::App&);

struct Entry {
  std::string_view id;
  Action action;
};

// Compared in this order, exactly: case and blanks count.
constexpr std::array<Entry, 15> kEntries{{
    {"check-for-updates",
     [](const framework::App& a) { run_action(services_of(a).spawn_update_check); }},
    {"settings", [](const framework::App& a) { show_path(a, "/dashboard/settings"); }},
    {"go-home", [](const framework::App& a) { show_path(a, "/dashboard"); }},
    {"go-chat", [](const framework::App& a) { show_path(a, "/dashboard/task-engine/chat"); }},
    {"go-tasks", [](const framework::App& a) { show_path(a, "/dashboard/task-engine/tasks"); }},
    {"new-chat", [](const framework::App& a) { show_path(a, "/dashboard/task-engine/chat"); }},
    {"quick-ask", [](const framework::App& a) { run_action(services_of(a).show_quick_ask); }},
    {"reload", reload_main},
    {"talk", start_talk},
    {"end-call", [](const framework::App& a) { run_action(services_of(a).end_voice_call); }},
    {"wake-word", flip_wake_word},
    {"open-at-login", toggle_open_at_login},
    {"stop-computer",
     [](const framework::App& a) { run_action(services_of(a).spawn_stop_computer); }},
    {"this-computer",
     [](const framework::App& a) { show_path(a, "/dashboard/settings/computer"); }},
    {"quit", request_quit},
}};

}  // namespace

void on_menu_event(const framework::App& app, const framework::MenuEvent& event) {
  for (const auto& entry : kEntries) {
    // The first matching id wins; "go-chat" and "new-chat" lead to the same page.
    if (entry.id == event.id) {
      entry.action(app);
      return;
    }
  }
}

void toggle_open_at_login(const framework::App& app) {
  const auto& services = services_of(app);
  bool registered = false;
  if (services.open_at_login_registered) {
    // An unset query service and a failed query both count as not registered, so the toggle then
    // asks to turn it on.
    registered = services.open_at_login_registered().value_or(false);
  }
  if (services.set_open_at_login) {
    if (auto changed = services.set_open_at_login(!registered); !changed) {
      log_warn(kTrayLogTarget, "open at login: {}", changed.error());
    }
  }
  // Runs whether or not the change succeeded, so the tray reflects whatever the registration now
  // is.
  refresh_tray(app);
}

void request_quit(const framework::App& app) {
  auto shell = app.state<Shell>();
  // exchange returns the earlier value, so only the call that flips false to true goes on; the
  // flag also makes every later exit request proceed.
  if (shell->quitting.exchange(true)) {
    return;
  }
  run_action(services_of(app).spawn_quit);
}

}  // namespace nrv::app
