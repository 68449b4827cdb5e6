/*
 * Turns the plugin's settings into logger settings when it starts. Output goes to stdout if any
 * target is Stdout, and only the first LogDir target sets the file; failing to find the app's log
 * folder fails the start.
 */
#include "nrv/framework/plugins/log.hpp"

#include <algorithm>

namespace nrv::framework {

LogPlugin::LogPlugin(LogPluginSettings settings) : settings_(std::move(settings)) {}

std::expected<void, BuildFailure> LogPlugin::start(const App& app,
                                                   const std::shared_ptr<Backend>& /*backend*/) {
  nrv::LogSettings log;
  log.level = settings_.level;
  log.to_stdout = std::any_of(settings_.targets.begin(), settings_.targets.end(),
                              [](const LogTarget& t) { return t.kind == LogTarget::Kind::Stdout; });
  const auto file =
      std::find_if(settings_.targets.begin(), settings_.targets.end(),
                   [](const LogTarget& t) { return t.kind == LogTarget::Kind::LogDir; });
  if (file != settings_.targets.end()) {
    auto folder = app.log_folder();
    if (!folder) {
      return std::unexpected(BuildFailure{folder.error(), std::nullopt});
    }
    log.folder = *folder;
    // The target's own name or else the product name, plus ".log": "MyApp" gives "MyApp.log".
    log.file_name = file->file_name.value_or(app.context().config.product_name) + ".log";
  }
  // The logger itself creates the folder, and replaces a file that reached its size limit.
  nrv::init_logger(std::move(log));
  return {};
}

}  // namespace nrv::framework
