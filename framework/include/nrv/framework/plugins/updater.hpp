#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "nrv/framework/context.hpp"
#include "nrv/framework/plugin.hpp"

namespace nrv::framework {

// The updater's settings from the built-in configuration ("updater").
struct UpdaterSettings {
  std::vector<std::string>
      endpoints;       // URL templates with {{target}}, {{arch}}, {{current_version}}
  std::string pubkey;  // base64 of a minisign public key file
  bool require_signed_version = false;
  std::string install_mode;  // the Windows installer's mode; no meaning here
};

// Reads the "updater" entry; missing keys keep their defaults.
UpdaterSettings read_updater_settings(const PluginConfig& plugins);

// Updates from a signed feed. Checking and installing are built on these settings.
class UpdaterPlugin final : public Plugin {
 public:
  static constexpr std::string_view kTarget = "linux";

  std::string_view name() const override { return "updater"; }
  std::expected<void, BuildFailure> start(const App& app,
                                          const std::shared_ptr<Backend>& backend) override;

  const UpdaterSettings& settings() const noexcept { return settings_; }
  const SemVer& current_version() const noexcept { return current_version_; }

  // The processor family as the feed names it: "x86", "x86_64", "arm" or "aarch64".
  static std::string_view arch();

  // Each endpoint with its placeholders filled; an endpoint that does not use https is refused.
  std::expected<std::vector<std::string>, std::string> endpoint_urls() const;

 private:
  UpdaterSettings settings_;
  SemVer current_version_;
};

}  // namespace nrv::framework
