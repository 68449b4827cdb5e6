#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "nrv/framework/app.hpp"

namespace nrv::framework {

class Backend;

// A framework plugin: configured when registered, started while the application is built.
class Plugin : public std::enable_shared_from_this<Plugin> {
 public:
  virtual ~Plugin() = default;

  // The plugin's name; the built-in configuration keys plugin settings by it.
  virtual std::string_view name() const = 0;

  // Runs while the application is built, in registration order. A failure stops the build.
  virtual std::expected<void, BuildFailure> start(const App& app,
                                                  const std::shared_ptr<Backend>& backend) = 0;

  // A window was built; it is not shown yet.
  virtual void on_window_created(const App& /*app*/, const WebviewWindow& /*window*/) {}
  virtual void on_window_event(const App& /*app*/, const WebviewWindow& /*window*/,
                               const WindowEvent& /*event*/) {}
  virtual void on_run_event(const App& /*app*/, const RunEvent& /*event*/) {}
};

}  // namespace nrv::framework
