/*
 * Builds the BrowserConfig a browser step runs with, from a BrowserLocation. The browser is the
 * first of three fixed install paths under the location's root that is a regular file. The helper
 * is an explicit path or one under the resources folder, and the download folder comes from the
 * user's XDG user-dirs file, else the home's Downloads.
 */
#include "nrv/computer/browser_config.hpp"

#include <unistd.h>

#include <fstream>
#include <string>

#include "browser/browser_downloads.hpp"
#include "browser/start_lock.hpp"
#include "nrv/base/xdg.hpp"
#include "nrv/computer/browser_runner.hpp"
#include "nrv/computer/browser_system.hpp"

namespace nrv {

namespace fs = std::filesystem;

std::shared_ptr<BrowserStartLock> make_browser_start_lock() {
  return std::make_shared<BrowserStartLock>();
}

// Listed in order of preference, since first_installed_browser answers the first that exists.
std::vector<fs::path> browser_candidates(const fs::path& root) {
  return {root / "opt/google/chrome/chrome", root / "opt/microsoft/msedge/msedge",
          root / "usr/lib/chromium/chromium"};
}

std::optional<fs::path> first_installed_browser(const std::vector<fs::path>& candidates) {
  for (const auto& candidate : candidates) {
    std::error_code error;
    // The error_code overload makes a missing or unreadable path count as not installed instead of
    // throwing.
    if (fs::is_regular_file(candidate, error) && !error) {
      return candidate;
    }
  }
  return std::nullopt;
}

fs::path browser_download_folder() {
  const fs::path home = home_folder();
  std::ifstream lines(xdg_config_home() / "user-dirs.dirs");
  std::string line;
  while (std::getline(lines, line)) {
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR=\"";
    if (!line.starts_with(key) || !line.ends_with('"')) {
      continue;
    }
    // Strips the key and the closing quote, so XDG_DOWNLOAD_DIR="$HOME/Dl" gives $HOME/Dl and then
    // home / Dl. A bare $HOME/ or / is passed over, and so is a relative value.
    const std::string value = line.substr(key.size(), line.size() - key.size() - 1);
    if (value.starts_with("$HOME/") && value.size() > 6) {
      return home / value.substr(6);
    }
    if (value.starts_with('/') && value != "/") {
      return value;
    }
  }
  return home / "Downloads";
}

BrowserConfig locate_browser(const BrowserLocation& where) {
  BrowserConfig config;
  if (where.data_folder) {
    config.data_dir = *where.data_folder / "browser";
  }
  // An empty helper path counts as none given, so the resources folder is used.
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
  config.download_dir = browser_download_folder();
  config.downloads = std::make_shared<BrowserDownloads>();
  config.system->add_browser_event_listener(
      [downloads = config.downloads](const Json& message) { downloads->on_event(message); });
  return config;
}

}  // namespace nrv
