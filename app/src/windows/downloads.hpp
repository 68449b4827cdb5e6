#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "nrv/framework/app.hpp"
#include "shell/named_mutex.hpp"

namespace nrv::app {

// Where each requested download is going, by its URL's full text: the destination the web view
// chose when it was requested. A newer request for the same URL replaces the older entry.
class DownloadRegistry {
 public:
  DownloadRegistry() = default;
  DownloadRegistry(const DownloadRegistry&) = delete;
  DownloadRegistry& operator=(const DownloadRegistry&) = delete;

  NamedMutex<std::map<std::string, std::filesystem::path>> entries{"downloads"};
};

// The process's registry, made on first use and never dropped.
DownloadRegistry& downloads();

// The download handler of the windows that show the web app: every download goes ahead where
// the web view puts it; a finished one is shown in its folder, a failed one is logged. Runs on
// the main thread. Always true.
bool on_download(const framework::App& app, framework::DownloadEvent& event,
                 DownloadRegistry& registry = downloads());

// The download handler bound to a window, for its builder. Holds the application weakly.
framework::DownloadHandler download_handler(const framework::App& app);

}  // namespace nrv::app
