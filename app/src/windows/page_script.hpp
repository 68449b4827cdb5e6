#pragma once

#include <string>
#include <string_view>

namespace nrv::app {

// The platform the page script and the page's root element name.
inline constexpr std::string_view kDesktopPlatform = "linux";

// The page script's template, with its three placeholders.
std::string_view page_script_template();

// The page script for a window: the placeholders "__APP_ORIGIN__", "__PLATFORM__" and
// "__WINDOW__" replaced, in that order, by the app origin, the platform and "quick-ask" (for
// the label "quick-ask" exactly; empty otherwise). Plain text replacement.
std::string page_script(std::string_view app_origin, std::string_view label);

}  // namespace nrv::app
