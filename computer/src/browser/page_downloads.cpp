// The files a step's download put in the browser's download folder, and the answer that names
// them.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "browser/page_step.hpp"
#include "nrv/base/text.hpp"
#include "nrv/computer/unicode_text.hpp"

namespace nrv {

namespace asio = boost::asio;
namespace fs = std::filesystem;

bool broken_off(const EngineOutcome& outcome) {
  return outcome.is_error && outcome.text.find("net::ERR_ABORTED") != std::string::npos;
}

std::set<std::string> download_folder_names(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code kind_error;
    if (it->is_regular_file(kind_error) && !it->is_symlink(kind_error)) {
      names.insert(it->path().filename().string());
    }
  }
  return names;
}

namespace {

// The browser first writes a hidden file of its own, then "<name>.crdownload", then the file.
bool download_in_progress(std::string_view name) {
  return name.ends_with(".crdownload") || name.starts_with(".org.chromium.");
}

}  // namespace

asio::awaitable<std::vector<std::string>> downloads_of_step(const BrowserConfig& config,
                                                            const std::set<std::string>& before,
                                                            bool expected,
                                                            std::chrono::milliseconds glance,
                                                            CancellationToken cancel) {
  if (config.download_dir.empty()) {
    co_return std::vector<std::string>{};
  }
  const auto new_names = [&] {
    std::vector<std::string> added;
    for (const auto& name : download_folder_names(config.download_dir)) {
      if (!before.contains(name)) {
        added.push_back(name);
      }
    }
    return added;
  };
  std::vector<std::string> added = new_names();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto started = std::chrono::steady_clock::now();
  const auto give_up = started + config.download_wait;
  const auto look_until = started + glance;
  while ((std::ranges::any_of(added, download_in_progress) ||
          (added.empty() && (expected || std::chrono::steady_clock::now() < look_until))) &&
         !cancel.is_cancelled() && std::chrono::steady_clock::now() < give_up) {
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
    added = new_names();
  }
  std::vector<std::string> done;
  for (const auto& name : added) {
    // The browser keeps an empty file at the final name while it writes the partial one.
    if (!download_in_progress(name) &&
        std::ranges::find(added, name + ".crdownload") == added.end()) {
      done.push_back(name);
    }
  }
  co_return done;
}

EngineOutcome with_downloads(EngineOutcome outcome, bool navigating,
                             const std::vector<std::string>& names, const fs::path& folder) {
  std::string listed;
  for (const auto& name : names) {
    listed += (listed.empty() ? "" : ", ") + fmt::format("\"{}\"", truncate_chars(name, 200));
  }
  const std::string said =
      fmt::format("Downloaded {} into the folder {}.", listed, folder.string());
  if (navigating && broken_off(outcome)) {
    return text_outcome(
        "The address is a file rather than a page, so the tab stayed where it "
        "was. " +
        said);
  }
  outcome.text = std::string(trim_unicode(outcome.text)) + " " + said;
  return outcome;
}

}  // namespace nrv
