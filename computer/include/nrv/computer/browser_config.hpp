#pragma once

// The private browser's configuration, found once at start and shared read-only with the relay
// and the tool executor.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nrv/computer/platform.hpp"

namespace nrv {

class BrowserSystem;
class BrowserRunner;
class BrowserDownloads;
// Lets one start of the private browser run at a time; see make_browser_start_lock.
struct BrowserStartLock;

// How long one browser page step may take in all, its helper runs together: each run gets what
// is left of it.
inline constexpr std::chrono::milliseconds kBrowserPageStepLimit{40'000};

// A page of more elements than this is read by the program's own connection rather than by the
// helper's snapshot, whose time grows with the page: 30-45 s for 30,000 elements on a busy
// machine, past a step's time; a third of that leaves the step room.
inline constexpr std::size_t kLargePageElements = 10'000;

struct BrowserConfig {
  // Where the private browser keeps its profile and its own records. Empty when the application
  // has no data folder: browser steps are then refused rather than kept in a shared place.
  std::filesystem::path data_dir;
  // The agent-browser helper program, when one was found.
  std::optional<std::filesystem::path> agent_browser;
  // A Chrome-family browser executable, when one was found.
  std::optional<std::filesystem::path> executable;
  // Set when the configuration is made: without a known executable the browser is not ready.
  bool requires_executable = true;
  // The operating-system and DevTools operations, and the helper's runner.
  std::shared_ptr<BrowserSystem> system;
  std::shared_ptr<BrowserRunner> runner;
  // Free when made; held by one start at a time.
  std::shared_ptr<BrowserStartLock> start_lock;
  // Set once the helper has shown the pinned version; shared by every copy of the configuration.
  std::shared_ptr<std::atomic<bool>> helper_version_checked =
      std::make_shared<std::atomic<bool>>(false);
  Platform platform = Platform::Linux;
  // Set when the application runs as the root user: browser steps are refused then.
  bool root_user = false;
  // Where the browser saves what a page hands over as a file (its default, the user's download
  // folder), and how long a step's answer waits for a download it started to finish.
  std::filesystem::path download_dir;
  std::chrono::milliseconds download_wait{10'000};
  // The downloads the browser reports on this process's own connection; without it no step
  // names a download.
  std::shared_ptr<BrowserDownloads> downloads;
  // How long the answer to a click on a link looks for a download that the link's answer may
  // start: the helper answers the click before the browser has that answer. A link that names
  // a file to save ("download") waits as long as download_wait.
  std::chrono::milliseconds link_download_glance{300};
  // How long the answer to a navigation the browser broke off looks for a download to begin:
  // the address may be a file to save, or give no page at all (an answer of 204 or 205).
  std::chrono::milliseconds aborted_download_glance{800};
  // How long the answer to a click waits at most for the files its page makes after the click
  // (after a fetch, say), and how long the page must be quiet (no file being saved, none begun,
  // no fetch in flight) for the answer to come sooner.
  std::chrono::milliseconds download_settle{5'000};
  std::chrono::milliseconds download_quiet{150};
  // How long a step that names its target in words may take to read the page's controls (the
  // helper's only list of them, slow on pages of tens of thousands): past it, the step answers
  // that the page is too large to search by name, well within the step's own time.
  std::chrono::milliseconds name_search_limit{25'000};
  std::chrono::milliseconds page_step_limit = kBrowserPageStepLimit;
  // Within a step: when its time (page_step_limit from its start) is over.
  std::optional<std::chrono::steady_clock::time_point> step_deadline;
  // How long an answer that says where a tab moved on to waits for the next document's address
  // and title.
  std::chrono::milliseconds moved_on_glance{2'000};
  // How long the answer to a navigation that failed waits for the browser's page telling why.
  std::chrono::milliseconds error_page_wait{2'000};
  std::size_t large_page_elements = kLargePageElements;
};

// The folder Chromium saves downloads in when its profile names none: the XDG download folder of
// user-dirs.dirs, else Downloads in the home folder.
std::filesystem::path browser_download_folder();

std::shared_ptr<BrowserStartLock> make_browser_start_lock();

// The installed browsers looked for, in order of preference (Chrome, Edge, Chromium), each the
// real program rather than a wrapper script, below `root` ("/" on a running system).
std::vector<std::filesystem::path> browser_candidates(const std::filesystem::path& root = "/");

// The first candidate whose metadata can be read and which is a regular file.
std::optional<std::filesystem::path> first_installed_browser(
    const std::vector<std::filesystem::path>& candidates);

// What the browser's configuration is found from.
struct BrowserLocation {
  // AGENT_BROWSER_PATH; absent or empty: the helper in the resources folder.
  std::optional<std::filesystem::path> agent_browser_path;
  std::optional<std::filesystem::path> resources_folder;
  // The application's own data folder; the browser's files go in its "browser" folder.
  std::optional<std::filesystem::path> data_folder;
  Platform platform = Platform::Linux;
  // Where the installed browsers are looked for.
  std::filesystem::path root = "/";
};

// Builds the configuration; never fails, and touches no file (only the candidates' metadata is
// read). The system and the runner are the standard ones, the start lock is free.
BrowserConfig locate_browser(const BrowserLocation& where);

}  // namespace nrv
