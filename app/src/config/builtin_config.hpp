#pragma once

#include <string>
#include <string_view>

#include "nrv/framework/context.hpp"

namespace nrv::app {

inline constexpr std::string_view kVersion = "0.2.0";

// Where the update feed lives on the web app's origin; the updater fills the placeholders.
inline constexpr std::string_view UPDATE_FEED_PATH =
    "/desktop/updates/{{target}}/{{arch}}/{{current_version}}";

// The verification key of update packages: a minisign public key file, base64 (152 characters).
// It is the maker's, given at build time (NRV_UPDATE_PUBKEY); a build without it does not
// update itself.
std::string_view update_pubkey();

// The content security policy of the built-in pages. The page bridge reaches the application
// through the web view itself, not by a network request, so pages may connect nowhere.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; connect-src 'none'";

framework::BuiltInConfig builtin_config();
framework::PackageInfo package_info();

// The application context, built once per process: configuration, built-in files, the default
// window icon, package information, permissions and the global script modules.
framework::AppContext generated_context(framework::EmbeddedAssets assets);

}  // namespace nrv::app
