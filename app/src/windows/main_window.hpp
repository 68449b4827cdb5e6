#pragma once

#include <expected>
#include <string>

#include "nrv/computer/url.hpp"
#include "nrv/framework/app.hpp"

namespace nrv::app {

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kMainTitle = "Norvessa";
inline constexpr double kMainWidth = 1240;
inline constexpr double kMainHeight = 820;
inline constexpr double kMainMinWidth = 760;
inline constexpr double kMainMinHeight = 540;

// Builds the main window at the address, with the window policy and a load watch whose first
// wanted address is the app URL. Logs nothing: the callers decide what a failure means.
std::expected<framework::WebviewWindow, std::string> create_main_window(const framework::App& app,
                                                                        const Url& address);

// The main window when it is there: the window "main" with its one web view.
std::optional<framework::WebviewWindow> find_main_window(const framework::App& app);

// Navigates the main window to the address, un-minimizes, shows and focuses it; creates it at
// the address when missing. Main thread.
void show_main_at(const framework::App& app, const Url& address);

// Brings the main window forward with the page it shows; creates it at the app URL when missing.
void show_main_window(const framework::App& app);

}  // namespace nrv::app
