#include "nrv/framework/plugins/single_instance.hpp"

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
  if (role == InstanceRole::Secondary) {
    // The running process has the arguments (or could not be reached); this one is done.
    return std::unexpected(BuildFailure{"handed over to the running instance", 0});
  }
  return {};
}

}  // namespace nrv::framework
