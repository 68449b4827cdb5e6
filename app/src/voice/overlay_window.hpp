#pragma once

// The overlay window "voice", where the overlay page of the app's origin runs the call. Every
// show, hide and destruction the call asks for goes through here, on the main thread; the
// window's look, shapes and placement are those of windows/voice_overlay.hpp.

#include <optional>
#include <string_view>

#include "nrv/framework/app.hpp"
#include "shell/voice_call.hpp"
#include "windows/voice_overlay.hpp"

namespace nrv::app {

inline constexpr std::string_view kVoiceLogTarget = "norvessa_desktop_lib::voice";

// Creates the overlay window when it is missing (hidden, clipped to the panel, letting every
// click through, never taking the focus). Once the overlay page has said it is ready the window
// is placed on the monitor the call's source picks and shown, unless it is visible already;
// before that the show is kept in the Shell's pending show, with the source (app when none is
// given), for the ready report to carry out. A failure to build the window is logged
// ("voice overlay: …") and nothing else happens.
void open_voice_overlay(const framework::App& app, std::optional<VoiceSource> source);

// Hides the overlay window, when there is one, letting every click through first; the page
// stays loaded. After a change of the display during the call the window is destroyed as well.
void hide_voice_overlay(const framework::App& app);

// Destroys the overlay window, when there is one.
void destroy_voice_overlay(const framework::App& app);

// Clips the overlay window, when there is one, to the panel size the page last gave. Main thread.
void reapply_overlay_layout(const framework::App& app);

}  // namespace nrv::app
