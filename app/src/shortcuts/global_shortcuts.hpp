#pragma once

// The two system-wide shortcuts: "Alt+Space" shows Quick ask and "CommandOrControl+Shift+Space"
// (Ctrl+Shift+Space here) starts a voice call or ends the one in progress. Registered once at
// set-up; a shortcut that another program holds stays unavailable for the rest of the process.

#include <string>
#include <string_view>

#include "nrv/framework/app.hpp"
#include "nrv/framework/plugins/global_shortcut.hpp"
#include "shell/voice_call.hpp"

namespace nrv::app {

inline constexpr std::string_view kQuickAskShortcut = "Alt+Space";
inline constexpr std::string_view kTalkShortcut = "CommandOrControl+Shift+Space";

inline constexpr std::string_view kQuickAskShortcutTitle = "Quick ask shortcut unavailable";
// Filled with the shortcut and the word "tray".
inline constexpr std::string_view kQuickAskShortcutBody =
    "{} is used by another app. Open Quick ask from the {} icon instead.";

// The notification's body when "Alt+Space" cannot be had.
std::string quick_ask_shortcut_unavailable_body();

// Registers "Alt+Space" with `on_quick_ask_shortcut`. A failure is logged ("quick ask shortcut:
// {}") and told in a desktop notification, since the person would otherwise wait for a window
// that never comes.
void register_quick_ask_shortcut(const framework::App& app);

// Registers "CommandOrControl+Shift+Space" with `on_talk_shortcut`; a failure is logged only.
void register_talk_shortcut(const framework::App& app);

// On a press, shows (or toggles) Quick ask; a release does nothing.
void on_quick_ask_shortcut(const framework::App& app, const std::string& shortcut,
                           framework::ShortcutState state);

// What the talk shortcut asks of the voice call in this phase: a new call (started as from the
// tray) when there is none, else the end of the one in progress, whatever state it is in.
enum class TalkAction { Start, End };
TalkAction talk_action_for(VoicePhase phase);

// On a press, starts a voice call when none is in progress and ends it otherwise; a release
// does nothing.
void on_talk_shortcut(const framework::App& app, const std::string& shortcut,
                      framework::ShortcutState state);

}  // namespace nrv::app
