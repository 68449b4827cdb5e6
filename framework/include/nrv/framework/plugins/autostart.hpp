/*
 * Declares the login-start plugin, built from launcher arguments and an optional app name. Once
 * started with the application and backend, it answers and changes the login-start setting through
 * is_enabled, enable and disable, each returning an error text when it fails.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "nrv/framework/plugin.hpp"

namespace nrv::framework {

// Starting the application when the person logs in.
class AutostartPlugin final : public Plugin {
 public:
  // No app name: the product name of the built-in configuration.
  AutostartPlugin(std::vector<std::string> launcher_arguments, std::optional<std::string> app_name);

  std::string_view name() const override { return "autostart"; }
  std::expected<void, BuildFailure> start(const App& app,
                                          const std::shared_ptr<Backend>& backend) override;

  const std::vector<std::string>& launcher_arguments() const noexcept { return arguments_; }
  const std::optional<std::string>& configured_app_name() const noexcept { return app_name_; }

  // True or false for the current setting; a failed check comes back as text.
  std::expected<bool, std::string> is_enabled() const;
  std::expected<void, std::string> enable() const;
  std::expected<void, std::string> disable() const;

 private:
  std::vector<std::string> arguments_;
  std::optional<std::string> app_name_;
  // The name in use: the configured app name, or the product name when none was given.
  std::string resolved_name_;
  WeakApp app_;
  std::shared_ptr<Backend> backend_;
};

}  // namespace nrv::framework
