#pragma once

// What the overlay page may say and where its window may go: the reading of its published
// snapshot and of its panel size, and the answers of the overlay window's navigation guard and
// permission handler. Plain functions of their inputs; the window itself is overlay_window's.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "nrv/base/json.hpp"
#include "nrv/computer/url.hpp"
#include "nrv/framework/window.hpp"
#include "shell/voice_call.hpp"
#include "voice/voice_machine.hpp"

namespace nrv::app {

inline constexpr std::size_t kOverlayErrorChars = 300;
inline constexpr std::size_t kOverlayCaptionChars = 280;
inline constexpr double kPanelMinWidth = 72;
inline constexpr double kPanelMaxWidth = 360;
inline constexpr double kPanelMinHeight = 72;
inline constexpr double kPanelMaxHeight = 600;
inline constexpr const char* kNotASize = "Not a size.";

// The text with every run of Unicode white space made one space and none at either end.
std::string clean_overlay_text(std::string_view text);

// The snapshot the overlay page published, or nothing when it is not an object or has no valid
// "phase" (the whole report is then dropped). Unusable other fields take their empty value.
std::optional<OverlaySnapshot> read_overlay_snapshot(const nrv::Json& value);

// The panel size for the asked width and height: rounded (halves away from zero) and kept
// within 72..360 × 72..600; "Not a size." for a number that is not finite.
std::expected<OverlayLayout, std::string> overlay_layout_for(double width, double height);

// What the overlay window does with an address it is about to load.
enum class OverlayNavigation {
  Allow,       // loads in the overlay
  Refuse,      // nothing happens
  OpenInMain,  // refused here; the address opens in the main window and the call ends
};
OverlayNavigation judge_overlay_navigation(std::string_view target, const Url& app_url);

// Whether a page showing `page_url` in the overlay window gets the permission: the microphone,
// for a page of the app's origin, and nothing else.
bool overlay_permission_allowed(framework::PermissionKind kind,
                                const std::optional<std::string>& page_url, const Url& app_url);

}  // namespace nrv::app
