#pragma once

// The wake word's status and its switch. This version carries no wake-word model, so the switch
// never turns it on: asking records why, and the stored setting stays false.

#include <optional>
#include <string>
#include <string_view>

#include "nrv/framework/app.hpp"

namespace nrv::app {

class Shell;

inline constexpr std::string_view kWakeWordPhrase = "Hey Employee";
inline constexpr std::string_view kWakeModelMissing =
    "The \u201cHey Employee\u201d model isn't in this version of the app yet.";
inline constexpr const char* kWakeStatusEvent = "wakeword://status";

enum class MicrophonePermission { Granted, Denied, NotDetermined, Restricted, Unknown };

struct WakeWordStatus {
  bool enabled = false;
  std::string phrase{kWakeWordPhrase};
  bool custom = true;
  MicrophonePermission microphone = MicrophonePermission::Unknown;
  bool listening = false;
  std::optional<std::string> error;
  bool available = false;
  friend bool operator==(const WakeWordStatus&, const WakeWordStatus&) = default;
};

// The status now: enabled as the setting wakeWordEnabled is stored, the last switch's error.
WakeWordStatus current_wake_status(Shell& shell);

// The switch: records the error of turning it on (none for off), stores wakeWordEnabled false
// and saves the settings, then tells the app's pages ("wakeword://status") and rebuilds the
// tray. Any thread; never fails towards the caller.
void set_wake_word_enabled(const framework::App& app, bool enabled);

// Compact JSON, keys in the order enabled, phrase, custom, microphone, listening, error (only
// when there is one), available.
std::string wake_status_json(const WakeWordStatus& status);

}  // namespace nrv::app
