#include "bridge/status_json.hpp"

#include <nlohmann/json.hpp>

namespace nrv::app {

namespace {

// Built once for both forms: the ordered tree writes the event text, and converting it to the
// sorted kind gives the reply value with exactly the same keys.
nlohmann::ordered_json ordered_status(const ComputerStatus& status) {
  nlohmann::ordered_json engine = nlohmann::ordered_json::object();
  engine["status"] = std::string(engine_state_text(status.engine.status));
  if (status.engine.name) {
    engine["name"] = *status.engine.name;
  }
  if (status.engine.version) {
    engine["version"] = *status.engine.version;
  }
  if (status.engine.error) {
    engine["error"] = *status.engine.error;
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["enabled"] = status.enabled;
  out["link"] = std::string(link_state_text(status.link));
  out["paused"] = status.paused;
  out["controlHeld"] = status.control_held;
  nlohmann::ordered_json permissions = nlohmann::ordered_json::object();
  permissions["accessibility"] = status.accessibility;
  permissions["screenRecording"] = status.screen_recording;
  out["permissions"] = std::move(permissions);
  out["engine"] = std::move(engine);
  out["platform"] = std::string(platform_text(status.platform));
  if (status.last_action) {
    nlohmann::ordered_json action = nlohmann::ordered_json::object();
    action["tool"] = status.last_action->tool;
    action["at"] = status.last_action->at;
    action["ok"] = status.last_action->ok;
    out["lastAction"] = std::move(action);
  }
  out["allowPhoneCalls"] = status.allow_phone_calls;
  out["phoneCall"] = status.phone_call;
  return out;
}

}  // namespace

std::string computer_status_event_text(const ComputerStatus& status) {
  // Texts from the engine may hold anything: invalid UTF-8 becomes U+FFFD rather than a throw.
  return ordered_status(status).dump(-1, ' ', false,
                                     nlohmann::ordered_json::error_handler_t::replace);
}

nrv::Json computer_status_value(const ComputerStatus& status) {
  return nrv::Json::parse(computer_status_event_text(status));
}

}  // namespace nrv::app
