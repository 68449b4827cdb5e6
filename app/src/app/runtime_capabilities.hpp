#pragma once

#include <expected>
#include <string>
#include <vector>

#include "nrv/computer/url.hpp"
#include "nrv/framework/app.hpp"

namespace nrv::app {

// The one remote pattern of every runtime capability: the app URL's origin in its ASCII form
// (the port only when it is not the scheme's default) followed by "/*".
std::string app_origin_pattern(const Url& app_url);

// "app-origin", "app-origin-quick-ask" and "app-origin-voice", in that order: what pages on the
// app's origin (and, being local too, the built-in pages) may call in which window.
std::vector<framework::RuntimeCapability> runtime_capabilities(const Url& app_url);

// Hands the three to the permission authority in order; the first error stops it.
std::expected<void, std::string> add_runtime_capabilities(const framework::App& app,
                                                          const Url& app_url);

}  // namespace nrv::app
