/*
 * Reports the wake word's status and carries out its switch. current_wake_status reads the stored
 * setting and the error held in the shell. set_wake_word_enabled replaces that error, stores the
 * setting off, then sends wake_status_json of a freshly read status to the app's pages and
 * rebuilds the tray, so the pages get the status after the save.
 */
#include "voice/wake_word.hpp"

#include <nlohmann/json.hpp>

#include "bridge/shell_services.hpp"
#include "settings/settings_file.hpp"
#include "shell/shell.hpp"
#include "voice/app_pages.hpp"

namespace nrv::app {

namespace {

// Maps each permission to the word the pages get; the return after the switch covers a value
// outside the enumeration.
std::string_view microphone_word(MicrophonePermission permission) {
  switch (permission) {
    case MicrophonePermission::Granted:
      return "granted";
    case MicrophonePermission::Denied:
      return "denied";
    case MicrophonePermission::NotDetermined:
      return "not-determined";
    case MicrophonePermission::Restricted:
      return "restricted";
    case MicrophonePermission::Unknown:
      return "unknown";
  }
  return "unknown";
}

}  // namespace

WakeWordStatus current_wake_status(Shell& shell) {
  WakeWordStatus status;
  status.enabled = settings_snapshot(shell.settings_store).wake_word_enabled;
  status.error = shell.wake_error.copy();
  return status;
}

void set_wake_word_enabled(const framework::App& app, bool enabled) {
  auto shell = app.state<Shell>();
  std::optional<std::string> error;
  // Only a request to turn it on carries an error; turning it off clears any earlier one.
  if (enabled) {
    error = std::string(kWakeModelMissing);
  }
  // Swaps the new error in, so every later status read reports it until the next switch.
  shell->wake_error.exchange(std::move(error));
  // Never stored on: there is no model to listen with. The save logs its own failure.
  update_settings(shell->settings_store,
                  [](Settings& settings) { settings.wake_word_enabled = false; });
  emit_to_app_pages(app, shell->app_url, kWakeStatusEvent,
                    wake_status_json(current_wake_status(*shell)));
  refresh_tray_service(app);
}

std::string wake_status_json(const WakeWordStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["enabled"] = status.enabled;
  out["phrase"] = status.phrase;
  out["custom"] = status.custom;
  out["microphone"] = std::string(microphone_word(status.microphone));
  out["listening"] = status.listening;
  if (status.error) {
    out["error"] = *status.error;
  }
  out["available"] = status.available;
  // An indent of -1 gives the compact form, and the replace handler makes invalid UTF-8 in a text
  // come out as a replacement character instead of throwing.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace nrv::app
