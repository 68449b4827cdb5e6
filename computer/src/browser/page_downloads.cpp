// The downloads the browser reports, those a step began, and the answer that names them.

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "browser/browser_downloads.hpp"
#include "browser/page_step.hpp"
#include "nrv/base/text.hpp"
#include "nrv/computer/browser_config.hpp"
#include "nrv/computer/browser_system.hpp"
#include "nrv/computer/unicode_text.hpp"

namespace nrv {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The longest name most Linux file systems take, in bytes.
constexpr std::size_t kLongestName = 255;

// `text` cut to at most `bytes` bytes, never inside a UTF-8 character.
std::string cut_to(std::string text, std::size_t bytes) {
  if (text.size() <= bytes) {
    return text;
  }
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) {
    --end;
  }
  text.resize(end);
  return text;
}

// `stem`, `mark` and `extension` as one name the folder can take: the stem gives way first, so
// the file keeps the extension that says what it is.
std::string fitted_name(const std::string& stem, const std::string& mark,
                        const std::string& extension) {
  if (stem.size() + mark.size() + extension.size() <= kLongestName) {
    return stem + mark + extension;
  }
  if (mark.size() + extension.size() < kLongestName / 2) {
    return cut_to(stem, kLongestName - mark.size() - extension.size()) + mark + extension;
  }
  // An "extension" that long is no extension: the whole name is cut.
  return cut_to(stem + extension, kLongestName - mark.size()) + mark;
}

std::string quoted_name(const std::string& name) {
  return fmt::format("\"{}\"", truncate_chars(name.empty() ? std::string("(no name)") : name, 200));
}

}  // namespace

fs::path saved_under_name(const fs::path& saved, const std::string& suggested) {
  // Only the last part of the name counts, and a name the file system would hide or take as a
  // folder gets a plain one.
  std::string name = fs::path(suggested).filename().string();
  name.erase(0, name.find_first_not_of(". "));
  if (name.empty()) {
    name = "download";
  }
  const std::string stem = fs::path(name).stem().string();
  const std::string extension = fs::path(name).extension().string();
  if (saved.filename() == fitted_name(stem, "", extension)) {
    return saved;
  }
  for (int copy = 0; copy < 1000; ++copy) {
    const fs::path candidate =
        saved.parent_path() /
        fitted_name(stem, copy == 0 ? "" : fmt::format(" ({})", copy), extension);
    // Never in place of a file already there: a page names its downloads as it likes.
    int moved = ::renameat2(AT_FDCWD, saved.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE);
    if (moved != 0 && errno == EINVAL) {
      // A file system that cannot rename without replacing: a second name, then the first let go.
      moved = ::link(saved.c_str(), candidate.c_str());
      if (moved == 0) {
        ::unlink(saved.c_str());
      }
    }
    if (moved == 0) {
      return candidate;
    }
    if (errno != EEXIST) {
      break;
    }
  }
  // No name of the page's could be given (a file system that takes neither way of renaming
  // without replacing, every numbered name taken): the finished download stays under the
  // browser's own name, and that is the name the answer gives.
  return saved;
}

bool broken_off(const EngineOutcome& outcome) {
  return outcome.is_error && outcome.text.find("net::ERR_ABORTED") != std::string::npos;
}

bool failed_by_network(const EngineOutcome& outcome) {
  return outcome.is_error && outcome.text.find("net::ERR_") != std::string::npos &&
         !broken_off(outcome);
}

void BrowserDownloads::on_event(const Json& message) {
  const Json* method = json_map_get(message, "method");
  const Json* params = json_map_get(message, "params");
  if (method == nullptr || !method->is_string() || params == nullptr || !params->is_object()) {
    return;
  }
  const auto text = [&](std::string_view key) {
    const Json* value = json_map_get(*params, key);
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
  };
  const auto number = [&](std::string_view key) {
    const Json* value = json_map_get(*params, key);
    return value != nullptr && value->is_number() ? value->get<double>() : 0.0;
  };
  const std::string guid = text("guid");
  if (guid.empty()) {
    return;
  }
  std::lock_guard guard(mutex_);
  if (*method == "Browser.downloadWillBegin") {
    BrowserDownload download;
    download.order = ++last_;
    download.guid = guid;
    download.url = text("url");
    download.suggested_name = text("suggestedFilename");
    download.between_steps = !allowing_;
    downloads_.push_back(std::move(download));
    // Only the downloads of the steps still waiting matter; the oldest are let go.
    constexpr std::size_t kKept = 256;
    if (downloads_.size() > kKept) {
      downloads_.erase(downloads_.begin());
    }
    return;
  }
  if (*method != "Browser.downloadProgress") {
    return;
  }
  auto found = std::ranges::find(downloads_, guid, &BrowserDownload::guid);
  if (found == downloads_.end()) {
    return;
  }
  found->received_bytes = number("receivedBytes");
  found->total_bytes = number("totalBytes");
  // Once finished, the file may have moved to the page's name: a later report of the browser's
  // own name no longer says where it lies.
  if (std::string path = text("filePath");
      !path.empty() && found->state == BrowserDownload::State::running) {
    found->file_path = std::move(path);
  }
  const std::string state = text("state");
  if (state == "completed" && found->state == BrowserDownload::State::running) {
    // Renamed once, as it finishes: a second "completed" would find the browser's name gone.
    found->state = BrowserDownload::State::completed;
    if (found->file_path.empty() && !folder_.empty()) {
      // Told nothing of the file, the browser still saved it under the download's own id.
      found->file_path = (folder_ / guid).string();
    }
    if (!found->file_path.empty()) {
      found->file_path = saved_under_name(found->file_path, found->suggested_name).string();
    }
  } else if (state == "canceled") {
    found->state = BrowserDownload::State::canceled;
  }
}

void BrowserDownloads::saving_into(fs::path folder) {
  std::lock_guard guard(mutex_);
  folder_ = std::move(folder);
}

std::uint64_t BrowserDownloads::mark() const {
  std::lock_guard guard(mutex_);
  return last_;
}

std::vector<BrowserDownload> BrowserDownloads::since(std::uint64_t mark) const {
  std::lock_guard guard(mutex_);
  std::vector<BrowserDownload> began;
  for (const auto& download : downloads_) {
    if (download.order > mark) {
      began.push_back(download);
    }
  }
  return began;
}

void BrowserDownloads::allowing(bool allowed) {
  std::lock_guard guard(mutex_);
  allowing_ = allowed;
}

std::vector<BrowserDownload> BrowserDownloads::untold_between_steps() {
  std::lock_guard guard(mutex_);
  std::vector<BrowserDownload> untold;
  for (const auto& download : downloads_) {
    if (download.between_steps && download.order > told_between_steps_) {
      untold.push_back(download);
    }
  }
  told_between_steps_ = last_;
  return untold;
}

asio::awaitable<std::optional<std::uint64_t>> watch_downloads(const BrowserConfig& config,
                                                              const BrowserSession& session) {
  if (config.download_dir.empty() || !config.downloads || !config.system) {
    co_return std::nullopt;
  }
  std::error_code error;
  if (!fs::exists(config.download_dir, error)) {
    fs::create_directories(config.download_dir, error);
    fs::permissions(config.download_dir, fs::perms::owner_all, error);
  }
  // Set before every step that may download: it also makes this connection the one told of
  // the browser's downloads. The browser saves each under a name of its own making, and the
  // finished file takes the name the page suggested beside the files already there: saved under
  // that name outright ("allow"), a second download of one name took the place of the first.
  Json params{{"behavior", "allowAndName"},
              {"downloadPath", config.download_dir.string()},
              {"eventsEnabled", true}};
  config.downloads->saving_into(config.download_dir);
  // Counted as the step's own from now: one that begins as the browser is told is the page's
  // answer to this step.
  config.downloads->allowing(true);
  const std::uint64_t mark = config.downloads->mark();
  std::string method = "Browser.setDownloadBehavior";
  BrowserSystem& system = *config.system;
  const std::uint16_t port = session.port;
  auto set = co_await system.browser_command(port, std::move(method), std::move(params));
  if (!set) {
    config.downloads->allowing(false);
    co_return std::nullopt;
  }
  co_return mark;
}

asio::awaitable<void> refuse_downloads(const BrowserConfig& config, const BrowserSession& session) {
  if (!config.downloads || !config.system) {
    co_return;
  }
  config.downloads->allowing(false);
  Json params{{"behavior", "deny"}, {"eventsEnabled", true}};
  std::string method = "Browser.setDownloadBehavior";
  (void)co_await config.system->browser_command(session.port, std::move(method), std::move(params));
}

asio::awaitable<std::vector<BrowserDownload>> settle_downloads(const BrowserConfig& config,
                                                               std::uint64_t mark,
                                                               bool fetches_watched,
                                                               std::uint16_t port,
                                                               CancellationToken cancel) {
  if (!config.downloads) {
    co_return std::vector<BrowserDownload>{};
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto started = std::chrono::steady_clock::now();
  const auto give_up = started + config.download_settle;
  auto quiet_from = started;
  std::vector<BrowserDownload> began = config.downloads->since(mark);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    const bool running = std::ranges::any_of(began, [](const BrowserDownload& download) {
      return download.state == BrowserDownload::State::running;
    });
    // A fetch the page still waits for may end in a file; so may a script that just had its
    // answer, or a file just finished (the next one of a series).
    const bool fetching = fetches_watched && config.system->fetches_in_flight(port) > 0;
    if (running || fetching) {
      quiet_from = now;
    }
    if (now - quiet_from >= config.download_quiet || now >= give_up || cancel.is_cancelled()) {
      break;
    }
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
    std::vector<BrowserDownload> now_began = config.downloads->since(mark);
    if (now_began.size() != began.size()) {
      quiet_from = std::chrono::steady_clock::now();
    }
    began = std::move(now_began);
  }
  co_return began;
}

std::string between_steps_note(const std::vector<BrowserDownload>& downloads) {
  std::string names;
  for (const auto& download : downloads) {
    names += (names.empty() ? "" : ", ") + quoted_name(download.suggested_name);
  }
  if (names.empty()) {
    return {};
  }
  return fmt::format(
      "While no step acted on it, a page began to download {}: nothing was saved (a page saves "
      "files only while a step acts on it).",
      names);
}

asio::awaitable<std::vector<BrowserDownload>> downloads_of_step(const BrowserConfig& config,
                                                                std::uint64_t mark, bool expected,
                                                                std::chrono::milliseconds glance,
                                                                CancellationToken cancel) {
  if (!config.downloads) {
    co_return std::vector<BrowserDownload>{};
  }
  const auto running = [](const BrowserDownload& download) {
    return download.state == BrowserDownload::State::running;
  };
  std::vector<BrowserDownload> began = config.downloads->since(mark);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto started = std::chrono::steady_clock::now();
  const auto give_up = started + config.download_wait;
  const auto look_until = started + glance;
  while ((std::ranges::any_of(began, running) ||
          (began.empty() && (expected || std::chrono::steady_clock::now() < look_until))) &&
         !cancel.is_cancelled() && std::chrono::steady_clock::now() < give_up) {
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
    began = config.downloads->since(mark);
  }
  co_return began;
}

namespace {

std::string byte_size(double bytes) {
  constexpr std::array<std::string_view, 4> kUnits{"KB", "MB", "GB", "TB"};
  if (bytes < 1000) {
    return fmt::format("{} bytes", static_cast<std::uint64_t>(bytes));
  }
  double size = bytes / 1000;
  std::size_t unit = 0;
  while (size >= 1000 && unit + 1 < kUnits.size()) {
    size /= 1000;
    ++unit;
  }
  return fmt::format("{:.1f} {}", size, kUnits[unit]);
}

}  // namespace

EngineOutcome with_downloads(EngineOutcome outcome, bool navigating,
                             const std::vector<BrowserDownload>& downloads,
                             const fs::path& folder) {
  std::string saved;
  fs::path saved_in = folder;
  std::vector<std::string> told;
  for (const auto& download : downloads) {
    fs::path file = download.file_path.empty() ? folder / download.suggested_name
                                               : fs::path(download.file_path);
    std::error_code error;
    // A download the browser calls finished may still have saved nothing (a name too long for
    // the file system, a folder it cannot write).
    const bool there = file.has_filename() && fs::is_regular_file(file, error);
    if (download.state == BrowserDownload::State::completed && there) {
      saved += (saved.empty() ? "" : ", ") + quoted_name(file.filename().string());
      saved_in = file.parent_path();
    } else if (download.state == BrowserDownload::State::running) {
      std::string size = byte_size(download.received_bytes) + " so far";
      if (download.total_bytes > 0) {
        size += " of " + byte_size(download.total_bytes);
      }
      told.push_back(
          fmt::format("{} is still downloading, {}.", quoted_name(download.suggested_name), size));
    } else {
      told.push_back(fmt::format("The download of {} failed: nothing was saved.",
                                 quoted_name(download.suggested_name)));
    }
  }
  std::string said;
  if (!saved.empty()) {
    said = fmt::format("Downloaded {} into the folder {}.", saved, saved_in.string());
  }
  for (const auto& sentence : told) {
    said += (said.empty() ? "" : " ") + sentence;
  }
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
