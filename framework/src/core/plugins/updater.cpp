#include "nrv/framework/plugins/updater.hpp"

#include <fmt/format.h>

#include "core/url_parts.hpp"

namespace nrv::framework {
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

}  // namespace

UpdaterSettings read_updater_settings(const PluginConfig& plugins) {
  UpdaterSettings settings;
  const auto entry = plugins.find("updater");
  if (entry == plugins.end() || !entry->second.is_object()) {
    return settings;
  }
  const nrv::Json& config = entry->second;
  if (const auto* endpoints = nrv::json_map_get(config, "endpoints");
      endpoints != nullptr && endpoints->is_array()) {
    for (const auto& endpoint : *endpoints) {
      if (endpoint.is_string()) {
        settings.endpoints.push_back(endpoint.get<std::string>());
      }
    }
  }
  if (const auto* pubkey = nrv::json_map_get(config, "pubkey");
      pubkey != nullptr && pubkey->is_string()) {
    settings.pubkey = pubkey->get<std::string>();
  }
  if (const auto* required = nrv::json_map_get(config, "requireSignedVersion");
      required != nullptr && required->is_boolean()) {
    settings.require_signed_version = required->get<bool>();
  }
  if (const auto* windows = nrv::json_map_get(config, "windows");
      windows != nullptr && windows->is_object()) {
    if (const auto* mode = nrv::json_map_get(*windows, "installMode");
        mode != nullptr && mode->is_string()) {
      settings.install_mode = mode->get<std::string>();
    }
  }
  return settings;
}

std::expected<void, BuildFailure> UpdaterPlugin::start(
    const App& app, const std::shared_ptr<Backend>& /*backend*/) {
  settings_ = read_updater_settings(app.context().config.plugins);
  current_version_ = app.context().package.version;
  app.manage(std::static_pointer_cast<UpdaterPlugin>(shared_from_this()));
  return {};
}

std::string_view UpdaterPlugin::arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__i386__)
  return "x86";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

std::expected<std::vector<std::string>, std::string> UpdaterPlugin::endpoint_urls() const {
  std::vector<std::string> urls;
  for (const auto& endpoint : settings_.endpoints) {
    const auto parts = detail::split_url(endpoint);
    if (!parts || parts->scheme != "https") {
      return std::unexpected(fmt::format("The update endpoint {} does not use https", endpoint));
    }
    std::string url = endpoint;
    replace_all(url, "{{target}}", kTarget);
    replace_all(url, "{{arch}}", arch());
    replace_all(url, "{{current_version}}", current_version_.to_string());
    urls.push_back(std::move(url));
  }
  return urls;
}

}  // namespace nrv::framework
