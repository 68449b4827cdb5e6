#pragma once

// The tray icon "tray": its menu and tooltip follow the voice call, the wake word, computer
// control and the start-at-login registration; for 15 seconds after each action of the assistant
// on this computer the tooltip says so and the voice overlay is told the assistant is acting.
// Plain C++ only: the asynchronous runtime reaches this code through `TrayServices`.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "links/link_routing.hpp"
#include "nrv/computer/status.hpp"
#include "nrv/framework/app.hpp"
#include "shell/voice_call.hpp"

namespace nrv::app {

class Shell;

inline constexpr std::string_view kTrayIconId = "tray";
inline constexpr std::string_view kTrayLogTarget = "norvessa_desktop_lib::tray";
// An action counts as recent while less than this has passed since it.
inline constexpr std::chrono::seconds kActingWindow{15};
// Each acting timer ends a little after the window, so the action it was started for is over.
inline constexpr std::chrono::milliseconds kActingTimerDelay{15'100};
inline constexpr std::string_view kActingEvent = "voice-overlay://acting";
inline constexpr std::string_view kVoiceWindowLabel = "voice";
inline constexpr std::string_view kWakePhrase = "Hey Employee";

inline constexpr std::string_view kTooltipOff = "Norvessa";
inline constexpr std::string_view kTooltipPhone = "Norvessa: your phone is using this computer";
inline constexpr std::string_view kTooltipActing = "Norvessa: your employee is using this computer";
inline constexpr std::string_view kTooltipOn = "Norvessa: computer control is on";

// What the tray shows of the wake word.
struct TrayWakeStatus {
  std::string phrase{kWakePhrase};
  bool enabled = false;
  bool available = false;
};

// Everything the menu is chosen from, read afresh at every build.
struct TrayInputs {
  VoicePhase voice_phase = VoicePhase::Idle;
  TrayWakeStatus wake;
  bool wake_word_setting = false;  // the setting wakeWordEnabled
  bool control_enabled = false;
  bool phone_call = false;
  bool open_at_login = false;
};

// The tray menu for these inputs, top to bottom.
framework::Menu tray_menu_model(const TrayInputs& inputs);

// True when an action is set and less than the acting window old at `now`.
bool action_is_recent(std::optional<std::chrono::steady_clock::time_point> last_action,
                      std::chrono::steady_clock::time_point now);

// The tooltip: control off wins, then a phone call, then the assistant's own action.
std::string_view tray_tooltip(bool control_enabled, bool phone_call, bool acting);

// How the tray and the menu handler reach the rest of the application. Set-up puts one into the
// framework's managed state before the tray is built (`runtime_tray_services` in quit.hpp fills
// the runtime's part); when none is there, the first use puts `default_tray_services` there.
struct TrayServices {
  // The monotonic clock of `last_action`.
  std::function<std::chrono::steady_clock::time_point()> now;
  // Runs the task once after the delay, detached, on the asynchronous runtime.
  std::function<void(std::chrono::milliseconds delay, std::function<void()> task)> run_after;

  // Reads of the other parts' state.
  std::function<VoicePhase(Shell&)> voice_phase;
  std::function<TrayWakeStatus(Shell&)> wake_status;
  // The relay's status; nothing while the control handle is not set.
  std::function<std::optional<ComputerStatus>(Shell&)> control_status;

  // The start-at-login facility.
  std::function<std::expected<bool, std::string>()> open_at_login_registered;
  std::function<std::expected<void, std::string>(bool on)> set_open_at_login;

  // Actions of the menu items.
  std::function<void()> show_main_window;  // shows, unminimizes, focuses; creates when missing
  ShowMainAt show_main_at;                 // the same, at an address
  std::function<void()> show_quick_ask;
  std::function<void(VoiceSource source)> start_voice_call;
  std::function<void()> end_voice_call;
  std::function<void(bool enabled)> set_wake_word_enabled;
  std::function<void()> spawn_update_check;
  std::function<void()> spawn_stop_computer;
  std::function<void()> spawn_quit;
};

// Services with the parts that exist without the set-up's runtime and windows: the steady clock,
// the voice call's phase from the Shell, the wake-word status (phrase "Hey Employee", never
// available, enabled as the setting says), the relay status from the control handle, the
// start-at-login plugin, the interactive update check, and a quit that exits
// with code 0 at once (without a runtime no relay runs). The rest are left empty for the set-up
// to fill; an empty action does nothing.
TrayServices default_tray_services(const framework::App& app);

// The services in the managed state (putting the defaults there when none are).
TrayServices& tray_services(const framework::App& app);

// The menu for the application's state now.
std::expected<framework::Menu, std::string> build_tray_menu(const framework::App& app);

// Rebuilds the menu and the tooltip of the icon "tray"; any thread; every failure stays inside.
void refresh_tray(const framework::App& app);

// The icon's click handler: a left-button release brings the main window forward.
void on_tray_icon_event(const framework::App& app, const framework::TrayIconEvent& event);

// Tells the voice overlay, when it exists, whether the assistant is acting.
void emit_overlay_acting(const framework::App& app, bool acting);

// Starts `acting_timer` after the acting timer's delay, detached.
void spawn_acting_timer(const framework::App& app);

// The end of one acting timer: refresh the tray, and end the acting indication unless a newer
// action holds it.
void acting_timer(const framework::App& app);

}  // namespace nrv::app
