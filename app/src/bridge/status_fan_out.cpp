#include <chrono>

#include <fmt/format.h>

#include "bridge/app_host.hpp"
#include "bridge/shell_services.hpp"
#include "bridge/status_json.hpp"
#include "navigation/origin.hpp"
#include "shell/shell.hpp"

namespace nrv::app {

namespace {

// To every open window whose page is on the app's origin, except the overlay. A window whose
// address cannot be read is skipped, and a failed emit is ignored. The payload goes as written,
// so the pages see the status's keys in their declared order.
void emit_to_app_pages(const framework::App& app, const Url& app_url, const std::string& event,
                       const std::string& payload_text) {
  for (const auto& [label, window] : app.webview_windows()) {
    if (label == "voice") {
      continue;
    }
    auto address = window.url();
    if (!address) {
      continue;
    }
    auto parsed = Url::parse(*address);
    if (!parsed || !same_origin(*parsed, app_url)) {
      continue;
    }
    (void)window.emit_json_text(event, payload_text);
  }
}

void record_agent_action(const framework::App& app, Shell& shell) {
  const auto now = std::chrono::steady_clock::now();
  shell.last_action.exchange(now);
  refresh_tray_service(app);
  emit_overlay_acting_service(app, true);
  spawn_acting_timer_service(app);
}

}  // namespace

void fan_out_status(const framework::App& app, const ComputerStatus& status) {
  auto shell = app.state<Shell>();
  // The swap is the one place where a transition is seen, so each notification follows exactly
  // one call even when calls overlap.
  const std::optional<ComputerStatus> previous = shell->latest_status.exchange(status);

  emit_to_app_pages(app, shell->app_url, kStatusEvent, computer_status_event_text(status));

  if (!previous) {
    if (status.enabled || status.phone_call) {
      refresh_tray_service(app);
    }
    if (status.phone_call) {
      notify(app, kPhoneNotificationTitle, kPhoneNotificationBody);
    }
  } else {
    if (status.enabled != previous->enabled || status.phone_call != previous->phone_call) {
      refresh_tray_service(app);
    }
    if (status.phone_call && !previous->phone_call) {
      notify(app, kPhoneNotificationTitle, kPhoneNotificationBody);
    }
  }

  if (status.engine.status == EngineState::Ready && status.enabled &&
      (!previous || previous->engine.status != EngineState::Ready)) {
    notify(app, kControlNotificationTitle, fmt::format(kControlNotificationTemplate, "tray"));
  }

  if (status.last_action && (!previous || !previous->last_action ||
                             previous->last_action->at != status.last_action->at)) {
    record_agent_action(app, *shell);
  }
}

}  // namespace nrv::app
