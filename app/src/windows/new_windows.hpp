#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "navigation/navigation_rules.hpp"
#include "nrv/computer/url.hpp"
#include "nrv/framework/app.hpp"

namespace nrv::app {

// Sign-in pages that must stay linked to the page that opened them (the page waits for the
// popup's answer): Google's account sign-in and the web app's own sign-in service.
inline constexpr std::string_view kGoogleSignInHost = "accounts.google.com";
inline constexpr std::string_view kSignInServiceHost = "sso.norvessa.ai";

inline constexpr std::string_view kPopupLabelPrefix = "popup-";
inline constexpr std::string_view kChildLabelPrefix = "child-";
inline constexpr std::string_view kNewWindowTitle = "Norvessa";
inline constexpr std::string_view kPopupFirstAddress = "about:blank";
inline constexpr double kPopupWidth = 520;
inline constexpr double kPopupHeight = 720;
inline constexpr framework::Rgba kPopupBackground{17, 17, 17, 255};
inline constexpr double kChildWidth = 1100;
inline constexpr double kApiChildWidth = 1000;
inline constexpr double kChildHeight = 760;
inline constexpr double kChildMinWidth = 480;
inline constexpr double kChildMinHeight = 360;
inline constexpr framework::Rgba kChildBackground{0, 0, 0, 255};
// An address on the web app's API opens in a narrower child window from any window.
inline constexpr std::string_view kApiPathPrefix = "/api/";

// The one counter that numbers popups and child windows alike: a number is taken whenever one
// is about to be built, whether or not the build succeeds, so no number is used twice.
std::atomic<std::uint32_t>& window_counter();
std::uint32_t next_window_number();

bool is_sign_in_popup_host(std::string_view host);

// What a window's new-window handler holds for the window's life: the opener's label, the app's
// origin and the opener's kind.
struct NewWindowState {
  std::string label;
  Origin app_origin;
  WindowKind kind = WindowKind::Main;
};

// A page asks for a new window. A sign-in page gets a popup built here and handed back, so the
// page's own request completes in it; every other request is refused and routed on the main
// thread afterwards (route_new_window_target).
std::optional<framework::WebviewWindow> on_new_window(const framework::App& app,
                                                      const NewWindowState& state,
                                                      const framework::NewWindowRequest& request);

// Where a refused new-window address goes: a child window, the main window, the system, or
// nowhere.
void route_new_window_target(const framework::App& app, const Url& address, WindowKind opener,
                             NavTarget target);

// Builds a child window at the address, with the window policy and a load watch; a failure is
// logged. `api` makes it the narrower window for an address on the web app's API.
void open_child_window(const framework::App& app, const Url& address, bool api);

// The new-window handler bound to a window, for its builder. Holds the application weakly.
framework::NewWindowHandler new_window_handler(const framework::App& app, NewWindowState state);

}  // namespace nrv::app
