#pragma once

// The voice call as the application runs it: every change goes through dispatch_voice_action,
// which applies one action to the Shell's call record and then carries out what it asks: the
// overlay shown or hidden on the main thread, a command to the overlay page, the new state to the
// app's pages and the tray, and the watchdog of an overlay page that never says it is ready.

#include <chrono>
#include <functional>
#include <optional>

#include "nrv/framework/app.hpp"
#include "shell/voice_call.hpp"
#include "voice/voice_machine.hpp"

namespace nrv::app {

class Shell;

inline constexpr std::chrono::milliseconds kOverlayReadyTimeout{20'000};
inline constexpr const char* kVoiceStateEvent = "voice://state";
inline constexpr const char* kOverlayCommandEvent = "voice-overlay://command";

// The voice call's waits. The set-up leaves the defaults; a test puts its own in the managed
// state before the first call starts.
struct VoiceTimings {
  std::chrono::milliseconds overlay_ready_timeout = kOverlayReadyTimeout;
  // Runs the task once after the delay, detached; empty: a timer on the application's runtime.
  // The ready watchdog and the overlay's position saves wait through it.
  std::function<void(std::chrono::milliseconds delay, std::function<void()> task)> run_after;
};

// The voice call's way of running a task once after a delay: the managed timings' runner, else a
// timer on the application's runtime (nothing runs once the application is gone).
std::function<void(std::chrono::milliseconds delay, std::function<void()> task)> voice_delay_runner(
    const framework::App& app);

// Applies the action and carries out its effects; never fails towards the caller. Any thread.
void dispatch_voice_action(const framework::App& app, const VoiceAction& action);

// A copy of the call's public state.
VoiceState voice_snapshot(Shell& shell);

// Main thread: shows or hides the overlay as the action asked, then, after the overlay page said
// it is ready, carries out a show that waited for it.
void apply_overlay_effect(const framework::App& app, bool is_ready, OverlayEffect effect,
                          std::optional<VoiceSource> source);

// Checks, once the ready timeout has passed, whether the start still waits for the overlay
// page; if so the overlay is closed and the call falls back to idle. Detached.
void spawn_overlay_ready_watchdog(const framework::App& app);

// Main thread: destroys the overlay window, when there is one, and ends the call.
void close_overlay_after_timeout(const framework::App& app);

}  // namespace nrv::app
