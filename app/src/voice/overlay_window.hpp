#pragma once

// The overlay window "voice", where the overlay page of the app's origin runs the call. Every
// show, hide and destruction the call asks for goes through here, on the main thread, so the
// window's placement on the screen has one place to join in.

#include <optional>
#include <string_view>

#include "nrv/framework/app.hpp"
#include "shell/voice_call.hpp"

namespace nrv::app {

inline constexpr std::string_view kOverlayLabel = "voice";
inline constexpr std::string_view kOverlayTitle = "Norvessa voice";
inline constexpr std::string_view kOverlayPagePath = "/overlay/voice";
inline constexpr double kOverlayWidth = 360;
inline constexpr double kOverlayHeight = 600;
inline constexpr std::string_view kVoiceLogTarget = "norvessa_desktop_lib::voice";

// Creates the overlay window when it is missing (hidden, never taking the focus). Once the
// overlay page has said it is ready the window is shown; before that the show is kept in the
// Shell's pending show, with the source (app when none is given), for the ready report to carry
// out. A failure to build the window is logged ("voice overlay: …") and nothing else happens.
void open_voice_overlay(const framework::App& app, std::optional<VoiceSource> source);

// Hides the overlay window, when there is one; the page stays loaded. After a change of the
// display during the call the window is destroyed instead.
void hide_voice_overlay(const framework::App& app);

// Destroys the overlay window, when there is one.
void destroy_voice_overlay(const framework::App& app);

}  // namespace nrv::app
