/*
 * Builds the tray icon's menu and tooltip from the Shell's state, read through the TrayServices
 * kept in the app's managed state, and times the end of the acting indication. build_tray_menu
 * gathers TrayInputs through the service callbacks and passes them to the pure tray_menu_model.
 * refresh_tray sets that menu, then a tooltip chosen by tray_tooltip from the control status and
 * the Shell's last action stamp. spawn_acting_timer schedules acting_timer through run_after with
 * only a weak app handle, and acting_timer refreshes the tray and tells the voice overlay that
 * acting has ended once no action is recent. Every service is optional: an empty one leaves its
 * input at the default, or its action undone.
 */
#include "tray/tray.hpp"

#include <fmt/format.h>

#include "nrv/base/log.hpp"
#include "nrv/computer/relay.hpp"
#include "nrv/framework/plugins/autostart.hpp"
#include "nrv/framework/plugins/dialog.hpp"
#include "settings/settings_file.hpp"
#include "shell/shell.hpp"
#include "updater/updates.hpp"

namespace nrv::app {

namespace {

using framework::Menu;
using framework::MenuItem;

// Every reader goes through tray_services, so whichever reader comes first installs the defaults
// when set-up put none there.
TrayServices& services_of(const framework::App& app) { return tray_services(app); }

// Falls back to the steady clock when `now` is empty, so action_is_recent still gets a time on the
// same clock as the last action.
std::chrono::steady_clock::time_point now_of(const TrayServices& services) {
  return services.now ? services.now() : std::chrono::steady_clock::now();
}

// Lets the optional std::function actions be called without a check at each site; an empty one
// does nothing instead of throwing std::bad_function_call.
template <class F, class... Args>
void call_if_set(const F& action, Args&&... args) {
  if (action) {
    action(std::forward<Args>(args)...);
  }
}

}  // namespace

// The item ids are what the menu handler matches on, so renaming one cuts it off from its action.
Menu tray_menu_model(const TrayInputs& in) {
  Menu menu;
  auto& items = menu.items;
  items.push_back(MenuItem::custom("go-home", "Home"));
  items.push_back(MenuItem::custom("quick-ask", "Quick ask", "Alt+Space"));
  items.push_back(MenuItem::separator());
  // Any phase other than Idle shows the end item instead of the talk item, so exactly one voice
  // row appears.
  if (in.voice_phase == VoicePhase::Idle) {
    items.push_back(
        MenuItem::custom("talk", "Talk to your employee", "CommandOrControl+Shift+Space"));
  } else {
    items.push_back(MenuItem::custom("end-call", "End voice call"));
  }
  auto wake =
      MenuItem::check("wake-word", fmt::format("Listen for “{}”", in.wake.phrase), in.wake.enabled);
  // The toggle stays clickable when the detector is available or the setting is already on, so an
  // enabled setting can always be turned off; with default_tray_services `available` stays false,
  // so the setting alone decides.
  wake.enabled = in.wake.available || in.wake_word_setting;
  items.push_back(std::move(wake));
  items.push_back(MenuItem::check("open-at-login", "Open at login", in.open_at_login));
  items.push_back(MenuItem::separator());
  // The phone row is only a disabled notice, shown during a phone call above the control item.
  if (in.phone_call) {
    items.push_back(MenuItem::custom("phone-call", "Your phone is using this computer").disabled());
  }
  // Exactly one control item appears: the stop item when control is on, otherwise "This
  // computer…".
  if (in.control_enabled) {
    items.push_back(MenuItem::custom("stop-computer", "Stop computer control"));
  } else {
    items.push_back(MenuItem::custom("this-computer", "This computer…"));
  }
  items.push_back(MenuItem::separator());
  items.push_back(MenuItem::custom("quit", "Quit Norvessa"));
  return menu;
}

bool action_is_recent(std::optional<std::chrono::steady_clock::time_point> last_action,
                      std::chrono::steady_clock::time_point now) {
  if (!last_action) {
    return false;
  }
  // Whole seconds, as the window is counted: 14.9 s is recent, 15.0 s is not. An action stamped
  // after `now` (another thread's clock read) is as recent as can be.
  if (now <= *last_action) {
    return true;
  }
  return std::chrono::duration_cast<std::chrono::seconds>(now - *last_action) < kActingWindow;
}

// The order of the checks is the precedence: with control off nothing else shows, and a phone call
// hides the assistant's acting, so (true, true, true) gives the phone tooltip.
std::string_view tray_tooltip(bool control_enabled, bool phone_call, bool acting) {
  if (!control_enabled) {
    return kTooltipOff;
  }
  if (phone_call) {
    return kTooltipPhone;
  }
  if (acting) {
    return kTooltipActing;
  }
  return kTooltipOn;
}

// The Shell-reading lambdas take the Shell at call time and capture nothing; the start-at-login,
// update and quit entries capture only a weak app handle, so services kept in the app's own state
// do not keep the app alive.
TrayServices default_tray_services(const framework::App& app) {
  TrayServices services;
  services.now = [] { return std::chrono::steady_clock::now(); };
  services.voice_phase = [](Shell& shell) { return shell.voice_call.copy().state.phase; };
  services.wake_status = [](Shell& shell) {
    TrayWakeStatus status;
    status.enabled = settings_snapshot(shell.settings_store).wake_word_enabled;
    return status;
  };
  services.control_status = [](Shell& shell) -> std::optional<ComputerStatus> {
    // A handle without state counts the same as no handle, so the menu then shows control as off.
    const ControlHandle* handle = shell.control.get();
    if (handle == nullptr || !handle->state) {
      return std::nullopt;
    }
    return status_snapshot(*handle->state);
  };
  const framework::WeakApp weak = app.downgrade();
  // A dropped app and a missing plugin give the same error, which build_tray_menu turns into an
  // unchecked item.
  services.open_at_login_registered = [weak]() -> std::expected<bool, std::string> {
    auto strong = weak.lock();
    auto plugin = strong ? strong->try_state<framework::AutostartPlugin>() : nullptr;
    if (!plugin) {
      return std::unexpected(std::string("start at login is not available"));
    }
    return plugin->is_enabled();
  };
  services.set_open_at_login = [weak](bool on) -> std::expected<void, std::string> {
    auto strong = weak.lock();
    auto plugin = strong ? strong->try_state<framework::AutostartPlugin>() : nullptr;
    if (!plugin) {
      return std::unexpected(std::string("start at login is not available"));
    }
    return on ? plugin->enable() : plugin->disable();
  };
  services.spawn_update_check = [weak] {
    if (auto strong = weak.lock()) {
      spawn_update_check(*strong);
    }
  };
  // Exits at once with code 0 and does not stop computer control first.
  services.spawn_quit = [weak] {
    if (auto strong = weak.lock()) {
      strong->exit(0);
    }
  };
  return services;
}

TrayServices& tray_services(const framework::App& app) {
  if (auto found = app.try_state<TrayServices>()) {
    return *found;
  }
  // Two first uses at once both offer defaults; the first kept is the one both use.
  app.manage(std::make_shared<TrayServices>(default_tray_services(app)));
  return *app.state<TrayServices>();
}

// Each input is read only when its service is set; otherwise the TrayInputs defaults stand: Idle
// voice, wake off, control off, not registered at login.
std::expected<Menu, std::string> build_tray_menu(const framework::App& app) {
  auto& services = services_of(app);
  // The Shell is dereferenced unchecked, so it must be in the managed state before any menu is
  // built.
  auto& shell = *app.state<Shell>();
  TrayInputs inputs;
  if (services.voice_phase) {
    inputs.voice_phase = services.voice_phase(shell);
  }
  if (services.wake_status) {
    inputs.wake = services.wake_status(shell);
  }
  // Read straight from the settings store even when wake_status is set, because the menu also
  // enables the toggle from it.
  inputs.wake_word_setting = settings_snapshot(shell.settings_store).wake_word_enabled;
  if (services.control_status) {
    if (const auto status = services.control_status(shell)) {
      inputs.control_enabled = status->enabled;
      inputs.phone_call = status->phone_call;
    }
  }
  if (services.open_at_login_registered) {
    // A failed registration lookup shows the item unchecked instead of failing the whole build.
    inputs.open_at_login = services.open_at_login_registered().value_or(false);
  }
  return tray_menu_model(inputs);
}

void refresh_tray(const framework::App& app) {
  const auto tray = app.tray_by_id(kTrayIconId);
  // Returns quietly when the icon has not been created yet or no longer exists.
  if (!tray) {
    return;
  }
  // The framework creates the menu's items while setting it, so a failure to create an item
  // surfaces here; the icon keeps its previous menu.
  auto menu = build_tray_menu(app);
  if (menu) {
    if (auto set = tray->set_menu(std::move(*menu)); !set) {
      log_warn(kTrayLogTarget, "tray menu: {}", set.error());
    }
  } else {
    log_warn(kTrayLogTarget, "tray menu: {}", menu.error());
  }

  // The tooltip is set even when the menu failed, so a menu error never leaves a stale tooltip.
  auto& services = services_of(app);
  auto& shell = *app.state<Shell>();
  std::optional<ComputerStatus> status;
  if (services.control_status) {
    status = services.control_status(shell);
  }
  // The status is read again rather than taken from the menu build, so the two reads can differ if
  // it changes in between.
  const bool enabled = status && status->enabled;
  const bool phone_call = status && status->phone_call;
  // The lock is held only for the copy, never across the tray calls.
  const auto last_action = shell.last_action.copy();
  // Acting shows only while control is on; with control off, a recent action changes nothing.
  const bool acting = enabled && action_is_recent(last_action, now_of(services));
  (void)tray->set_tooltip(std::string(tray_tooltip(enabled, phone_call, acting)));
}

// Only a left-button release counts, so one press-and-release pair fires once.
void on_tray_icon_event(const framework::App& app, const framework::TrayIconEvent& event) {
  using framework::TrayIconEvent;
  if (event.kind == TrayIconEvent::Kind::Click && event.button == TrayIconEvent::Button::Left &&
      event.state == TrayIconEvent::ButtonState::Up) {
    call_if_set(services_of(app).show_main_window);
  }
}

// Checks for the window first, so nothing is emitted while the overlay is closed; an emit failure
// is dropped.
void emit_overlay_acting(const framework::App& app, bool acting) {
  if (!app.webview_window(kVoiceWindowLabel)) {
    return;
  }
  (void)app.emit_to(std::string(kVoiceWindowLabel), std::string(kActingEvent), nrv::Json(acting));
}

void spawn_acting_timer(const framework::App& app) {
  auto& services = services_of(app);
  // Without run_after no timer runs, so nothing ends the overlay's acting state by time.
  if (!services.run_after) {
    return;
  }
  // The weak handle makes a timer that fires after the app is gone do nothing. Each call starts
  // its own timer: one started at t=0 fires at 15.1 s, just past that action's 15 s window.
  services.run_after(kActingTimerDelay, [weak = app.downgrade()] {
    if (auto strong = weak.lock()) {
      acting_timer(*strong);
    }
  });
}

// Refreshes first, so the tooltip drops "acting" together with the overlay. If another action came
// at t=10 s, the timer from t=0 fires at 15.1 s, finds 5.1 s since the last action, which is still
// recent, and leaves the overlay acting; the later action's own timer ends it.
void acting_timer(const framework::App& app) {
  refresh_tray(app);
  auto& services = services_of(app);
  const auto last_action = app.state<Shell>()->last_action.copy();
  if (!action_is_recent(last_action, now_of(services))) {
    emit_overlay_acting(app, false);
  }
}

}  // namespace nrv::app
