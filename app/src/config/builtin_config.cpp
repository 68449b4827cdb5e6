/*
 * Assembles the context the framework starts from. It takes fixed configuration values, plugin
 * settings and package information. From the sibling config modules it adds the window icon, the
 * permission catalogue and the build-time grants. generated_context calls each builder once and
 * moves the embedded assets in.
 */
#include "config/builtin_config.hpp"

#include "config/app_url.hpp"
#include "config/builtin_icon.hpp"
#include "config/builtin_permissions.hpp"
#include "nrv/base/product.hpp"

#ifndef NRV_UPDATE_PUBKEY
#define NRV_UPDATE_PUBKEY ""
#endif

namespace nrv::app {

// Gives back the build-time macro as it stands; nothing checks its form here.
std::string_view update_pubkey() { return NRV_UPDATE_PUBKEY; }

framework::BuiltInConfig builtin_config() {
  framework::BuiltInConfig config;
  config.product_name = std::string(nrv::kProductName);
  config.version = std::string(kVersion);
  config.identifier = std::string(nrv::kIdentifier);
  config.global_script_object = true;
  config.content_security_policy = std::string(kContentSecurityPolicy);
  config.policy_additions = true;
  config.freeze_prototype = false;
  config.front_end_folder = "web";
  config.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png"};

  // JSON objects keep their keys sorted.
  config.plugins["deep-link"] = {
      {"desktop", {{"schemes", nrv::Json::array({std::string(nrv::kLinkScheme)})}}}};
  // The endpoint is built by plain concatenation, so the feed path's brace placeholders reach the
  // updater exactly as written.
  config.plugins["updater"] = {
      {"endpoints",
       nrv::Json::array({"https://" + std::string(kWebAppHost) + std::string(UPDATE_FEED_PATH)})},
      {"pubkey", std::string(update_pubkey())},
      {"requireSignedVersion", true},
      {"windows", {{"installMode", "passive"}}},
  };
  return config;
}

framework::PackageInfo package_info() {
  framework::PackageInfo package;
  package.name = std::string(nrv::kProductName);
  // The version text is fixed here and parses by construction.
  package.version = framework::SemVer::parse(kVersion).value();
  package.authors = "Norvessa";
  package.description = "Norvessa for macOS and Windows";
  package.build_package_name = "norvessa-desktop";
  return package;
}

framework::AppContext generated_context(framework::EmbeddedAssets assets) {
  framework::AppContext context;
  context.config = builtin_config();
  context.assets = std::move(assets);
  // load_default_window_icon logs its own failure and yields no icon, so building the context
  // never stops on the icon.
  context.default_window_icon = load_default_window_icon();
  context.package = package_info();
  context.permissions = permission_catalogue();
  context.grants = build_time_grants();
  context.global_script_modules = framework::global_script_modules();
  return context;
}

}  // namespace nrv::app
