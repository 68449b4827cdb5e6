/*
 * Spreads each new computer status from the relay to the app's pages, the tray, the overlay and
 * desktop notifications. fan_out_status swaps the status into the Shell's latest_status and
 * compares it with the one it replaced, so tray refreshes and notifications fire only on changes.
 * The first status is compared against nothing, so any flag that is set counts as a change. A new
 * last-action timestamp records when the action happened and starts the overlay's acting
 * indication and its timer.
 */
#include <chrono>

#include <fmt/format.h>

#include "bridge/app_host.hpp"
#include "bridge/shell_services.hpp"
#include "bridge/status_json.hpp"
#include "shell/shell.hpp"
#include "voice/app_pages.hpp"

namespace nrv::app {

namespace {

void record_agent_action(const framework::App& app, Shell& shell) {
  const auto now = std::chrono::steady_clock::now();
  // The time is stored before the tray refresh, the overlay event and the timer.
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

  // Every status goes to the pages, even one that equals the previous status.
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

  // For example, an engine moving from any other state to Ready while control is enabled gives one
  // notification; later Ready statuses do not repeat it.
  if (status.engine.status == EngineState::Ready && status.enabled &&
      (!previous || previous->engine.status != EngineState::Ready)) {
    notify(app, kControlNotificationTitle, fmt::format(kControlNotificationTemplate, "tray"));
  }

  // An action counts as new only when its timestamp differs; a different tool with the same
  // timestamp is not recorded again.
  if (status.last_action && (!previous || !previous->last_action ||
                             previous->last_action->at != status.last_action->at)) {
    record_agent_action(app, *shell);
  }
}

}  // namespace nrv::app
