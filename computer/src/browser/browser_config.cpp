#include "nrv/computer/browser_config.hpp"

#include <unistd.h>

#include "browser/start_lock.hpp"
#include "nrv/computer/browser_runner.hpp"
#include "nrv/computer/browser_system.hpp"

namespace nrv {

namespace fs = std::filesystem;

std::shared_ptr<BrowserStartLock> make_browser_start_lock() {
  return std::make_shared<BrowserStartLock>();
}

std::vector<fs::path> browser_candidates(const fs::path& root) {
  return {root / "opt/google/chrome/chrome", root / "opt/microsoft/msedge/msedge",
          root / "usr/lib/chromium/chromium"};
}

std::optional<fs::path> first_installed_browser(const std::vector<fs::path>& candidates) {
  for (const auto& candidate : candidates) {
    std::error_code error;
    if (fs::is_regular_file(candidate, error) && !error) {
      return candidate;
    }
  }
  return std::nullopt;
}

BrowserConfig locate_browser(const BrowserLocation& where) {
  BrowserConfig config;
  if (where.data_folder) {
    config.data_dir = *where.data_folder / "browser";
  }
  if (where.agent_browser_path && !where.agent_browser_path->empty()) {
    config.agent_browser = *where.agent_browser_path;
  } else if (where.resources_folder) {
    config.agent_browser = *where.resources_folder / "bin" / "agent-browser" / "agent-browser";
  }
  config.executable = first_installed_browser(browser_candidates(where.root));
  config.requires_executable = true;
  config.system = make_browser_system(where.platform);
  config.runner = make_browser_runner();
  config.start_lock = make_browser_start_lock();
  config.platform = where.platform;
  config.root_user = geteuid() == 0;
  return config;
}

}  // namespace nrv
