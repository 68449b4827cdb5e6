/*
 * Registers the two global shortcuts through the framework's shortcut plugin and turns their
 * presses into Quick ask or voice-call actions. The voice actions go through the tray services,
 * and the talk decision reads the Shell's call record.
 */
#include "shortcuts/global_shortcuts.hpp"

#include <fmt/format.h>

#include "bridge/shell_services.hpp"
#include "config/app_url.hpp"
#include "nrv/base/log.hpp"
#include "shell/shell.hpp"
#include "tray/tray.hpp"
#include "windows/quick_ask.hpp"

namespace nrv::app {

namespace {

// The plugin is registered at process start, so it is always there (a missing one ends the
// process, naming it).
std::expected<void, std::string> register_shortcut(const framework::App& app,
                                                   std::string_view shortcut,
                                                   framework::ShortcutHandler handler) {
  return app.state<framework::GlobalShortcutPlugin>()->register_shortcut(std::string(shortcut),
                                                                         std::move(handler));
}

}  // namespace

std::string quick_ask_shortcut_unavailable_body() {
  // Yields "Alt+Space is used by another app. Open Quick ask from the tray icon instead."
  return fmt::format(fmt::runtime(kQuickAskShortcutBody), kQuickAskShortcut, "tray");
}

void register_quick_ask_shortcut(const framework::App& app) {
  if (auto registered = register_shortcut(app, kQuickAskShortcut, on_quick_ask_shortcut);
      !registered) {
    nrv::log_warn(kShellLogTarget, "quick ask shortcut: {}", registered.error());
    notify(app, std::string(kQuickAskShortcutTitle), quick_ask_shortcut_unavailable_body());
  }
}

void register_talk_shortcut(const framework::App& app) {
  if (auto registered = register_shortcut(app, kTalkShortcut, on_talk_shortcut); !registered) {
    nrv::log_warn(kShellLogTarget, "talk shortcut: {}", registered.error());
  }
}

void on_quick_ask_shortcut(const framework::App& app, const std::string&,
                           framework::ShortcutState state) {
  // The handler also runs on release, so acting on both events would fire twice per keystroke.
  if (state != framework::ShortcutState::Pressed) {
    return;
  }
  show_quick_ask(app);
}

TalkAction talk_action_for(VoicePhase phase) {
  // Every phase other than Idle, Error included, maps to End, so a press during Error ends that
  // call rather than starting another.
  return phase == VoicePhase::Idle ? TalkAction::Start : TalkAction::End;
}

void on_talk_shortcut(const framework::App& app, const std::string&,
                      framework::ShortcutState state) {
  if (state != framework::ShortcutState::Pressed) {
    return;
  }
  // Decided on a copy of the call's state: the voice call applies the action to whatever phase
  // it finds by then.
  const VoicePhase phase = app.state<Shell>()->voice_call.copy().state.phase;
  const auto& services = tray_services(app);
  switch (talk_action_for(phase)) {
    case TalkAction::Start:
      // An unset service leaves the press without effect; the same holds for End below.
      if (services.start_voice_call) {
        // Tagged Tray, the same source that the tray's talk entry uses.
        services.start_voice_call(VoiceSource::Tray);
      }
      break;
    case TalkAction::End:
      if (services.end_voice_call) {
        services.end_voice_call();
      }
      break;
  }
}

}  // namespace nrv::app
