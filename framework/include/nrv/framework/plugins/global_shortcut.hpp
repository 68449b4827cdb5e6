#pragma once

#include <functional>
#include <string>

#include "nrv/framework/accelerator.hpp"
#include "nrv/framework/plugin.hpp"

namespace nrv::framework {

enum class ShortcutState { Pressed, Released };

using ShortcutHandler =
    std::function<void(const App& app, const std::string& shortcut, ShortcutState state)>;

// System-wide keyboard shortcuts. Registered at start with none; shortcuts come later.
class GlobalShortcutPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "global-shortcut"; }
  std::expected<void, BuildFailure> start(const App& app,
                                          const std::shared_ptr<Backend>& backend) override;

  // Parses the text and registers it with the system on the main thread, waiting for the
  // outcome. The handler runs on the main thread for every press and release.
  std::expected<void, std::string> register_shortcut(const std::string& shortcut,
                                                     ShortcutHandler handler) const;

 private:
  WeakApp app_;
  std::shared_ptr<Backend> backend_;
};

}  // namespace nrv::framework
