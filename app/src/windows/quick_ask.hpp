#pragma once

// Quick ask: a small floating window on the web app's chat page, for a question asked without
// going to the main window. At most one, under the label "quick-ask"; once created it is only
// ever shown and hidden by the shell.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "nrv/computer/url.hpp"
#include "nrv/framework/app.hpp"
#include "windows/cursor_monitor.hpp"

namespace nrv::app {

inline constexpr std::string_view kQuickAskLabel = "quick-ask";
inline constexpr std::string_view kQuickAskTitle = "Quick ask";
inline constexpr double kQuickAskWidth = 680;
inline constexpr double kQuickAskHeight = 520;

// The chat page of the app at `app_url`, where Quick ask opens.
Url quick_ask_chat_address(const Url& app_url);

// Whether Quick ask keeps the page it shows rather than going back to the chat address: the
// page is on the chat address's origin and its path starts with the chat path.
bool keeps_chat_page(const Url& current, const Url& chat);

// Where the window's top-left corner goes to centre it in the area: the window's size clamped to
// the area, each coordinate rounded to the nearest whole number, halves away from zero. A
// window larger than the area sits at the area's edge on that axis.
framework::LogicalPosition quick_ask_position(const MonitorRect& area,
                                              framework::LogicalSize window);

// The window's outer size in logical pixels; 680 x 520 when its size or scale cannot be read.
framework::LogicalSize quick_ask_size(const framework::WebviewWindow& window);

// Builds Quick ask, hidden, at the chat address, with the window policy and its load watch.
std::expected<framework::WebviewWindow, std::string> create_quick_ask_window(
    const framework::App& app, const Url& app_url);

// The window "quick-ask" with its one web view, when it is there.
std::optional<framework::WebviewWindow> find_quick_ask_window(const framework::App& app);

// Hides a visible Quick ask; otherwise puts its page back on the chat address (unless it is
// still on the chat path), centres it on the work area under the pointer, shows and focuses it,
// creating it first when missing. Main thread.
void show_quick_ask(const framework::App& app);

// The Quick ask window's event listener: losing the keyboard focus hides the window.
void hide_on_focus_lost(const framework::WebviewWindow& window,
                        const framework::WindowEvent& event);

}  // namespace nrv::app
