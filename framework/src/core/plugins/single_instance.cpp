#include "nrv/framework/plugins/single_instance.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "nrv/framework/backend.hpp"

namespace nrv::framework {

SingleInstancePlugin::SingleInstancePlugin(SecondInstanceCallback on_second_instance)
    : on_second_instance_(std::move(on_second_instance)) {}

std::expected<void, BuildFailure> SingleInstancePlugin::start(
    const App& app, const std::shared_ptr<Backend>& backend) {
  const WeakApp weak = app.downgrade();
  const SecondInstanceCallback callback = on_second_instance_;
  const InstanceRole role = backend->claim_single_instance(
      app.context().config.identifier, app.arguments(), backend->working_folder(),
      [weak, callback](std::vector<std::string> arguments, std::filesystem::path cwd) {
        const auto running = weak.lock();
        if (running && callback) {
          callback(*running, arguments, cwd);
        }
      });
  if (role == InstanceRole::Unreached) {
    // Nothing else tells the person (or the desktop's link handler) that the launch did nothing.
    const bool asked_something = app.arguments().size() > 1;
    const std::string told =
        asked_something
            ? fmt::format("{} is running but could not be reached; the link was not opened.\n",
                          app.context().config.product_name)
            : fmt::format("{} is running but could not be reached.\n",
                          app.context().config.product_name);
    std::fwrite(told.data(), 1, told.size(), stderr);
    std::fflush(stderr);
  }
  if (role != InstanceRole::Primary) {
    // The running process has the arguments (or could not be reached); this one is done.
    return std::unexpected(BuildFailure{"handed over to the running instance", 0});
  }
  return {};
}

}  // namespace nrv::framework
