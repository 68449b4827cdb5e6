#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "nrv/computer/url.hpp"

namespace nrv::app {

// The web app's host is a build setting; the scheme (https, default port) and path are fixed.
#ifndef NRV_WEB_APP_HOST
#define NRV_WEB_APP_HOST "app.norvessa.ai"
#endif
inline constexpr std::string_view kWebAppHost = NRV_WEB_APP_HOST;
inline constexpr std::string_view DEFAULT_APP_URL = "https://" NRV_WEB_APP_HOST "/dashboard";

inline constexpr std::string_view kAppUrlVariable = "NORVESSA_URL";
inline constexpr std::string_view kShellLogTarget = "norvessa_desktop_lib";

// Why a candidate app URL was refused; carries the candidate exactly as given.
struct AppUrlError {
  enum class Kind {
    Malformed,  // not an absolute URL
    Scheme      // neither http nor https, or no host
  };
  Kind kind;
  std::string text;

  // "{} is not a URL" / "{} must be http or https"
  std::string display() const;
  // The variant's name and the quoted text, for fatal reports: Malformed("x").
  std::string debug() const;
};

// Trims white space from both ends, then takes the text only as an absolute http(s) URL with a
// host, in the parser's normalised form.
std::expected<Url, AppUrlError> parse_app_url(std::string_view text);

// The app URL for this run: NORVESSA_URL when it is a usable address, else the default (with one
// error record when the variable was set to something unusable).
Url resolve_app_url();

// An in-app path resolved against the app URL; never leaves the app URL's origin: whatever does
// not land there gives the app URL itself.
Url app_url_for(const Url& app_url, std::string_view path);

}  // namespace nrv::app
