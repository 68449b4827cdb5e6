/*
 * Follows each download from its request to its end, so a finished file can be revealed in its
 * folder. A Requested event records the chosen destination under the URL. A later event takes its
 * path from the event, or else from that entry, which it then removes. One process-wide registry
 * from downloads() serves every window.
 */
#include "windows/downloads.hpp"

#include "navigation/load_watch.hpp"
#include "nrv/base/log.hpp"
#include "nrv/framework/plugins/opener.hpp"

namespace nrv::app {

namespace {

std::expected<void, std::string> reveal(const framework::App& app,
                                        const std::filesystem::path& path) {
  // try_state lets a missing opener plugin become a logged warning instead of a failure.
  auto opener = app.try_state<framework::OpenerPlugin>();
  if (!opener) {
    return std::unexpected(std::string("no opener is registered"));
  }
  return opener->reveal_item_in_dir(path);
}

}  // namespace

DownloadRegistry& downloads() {
  // Allocated and never deleted, so no destructor runs for it at exit.
  static DownloadRegistry* registry = new DownloadRegistry();
  return *registry;
}

bool on_download(const framework::App& app, framework::DownloadEvent& event,
                 DownloadRegistry& registry) {
  // Held for the whole event, the reveal included, so events of one URL never interleave.
  auto entries = registry.entries.lock();
  if (event.kind == framework::DownloadEvent::Kind::Requested) {
    (*entries)[event.url] = event.destination;
    return true;
  }
  std::optional<std::filesystem::path> path = event.path;
  if (!path) {
    if (auto found = entries->find(event.url); found != entries->end()) {
      path = std::move(found->second);
      entries->erase(found);
    }
  }
  // The entry was already removed above, so a failed URL does not stay in the registry.
  if (!event.success) {
    nrv::log_warn(kWindowsLogTarget, "download failed: {}", event.url);
    return true;
  }
  if (path) {
    if (auto shown = reveal(app, *path); !shown) {
      nrv::log_warn(kWindowsLogTarget, "download saved but not revealed: {}", shown.error());
    }
  }
  return true;
}

framework::DownloadHandler download_handler(const framework::App& app) {
  return
      [weak = app.downgrade()](const framework::WebviewWindow&, framework::DownloadEvent& event) {
        if (auto live = weak.lock()) {
          return on_download(*live, event);
        }
        return true;
      };
}

}  // namespace nrv::app
