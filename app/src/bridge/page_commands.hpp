#pragma once

// The one handler of the web app's page commands. Every command reads its arguments first, then
// checks its caller (the calling page's origin, and for some the window), then runs: in the
// handler, or as a task that replies when it ends.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "nrv/computer/url.hpp"
#include "nrv/framework/app.hpp"

namespace nrv::app {

inline constexpr const char* kNotAllowed = "Not allowed.";
inline constexpr const char* kNotInAppPath = "Not an in-app path.";
inline constexpr const char* kNavigateEvent = "voice://navigate";

// True when the name is one of the page commands handled here; the reply is then taken care of.
bool dispatch_page_command(const framework::PageCommand& command);

// Passes when the calling page is on the app URL's origin; otherwise "Not allowed.".
std::expected<void, std::string> check_app_origin(const framework::PageCommand& command,
                                                  const Url& app_url);

// Passes when the calling window is "voice" and its page is on the app's origin or on the
// built-in voice page's; otherwise "Not allowed.".
std::expected<void, std::string> check_overlay_caller(const framework::PageCommand& command,
                                                      const Url& app_url);

}  // namespace nrv::app
