#include "nrv/computer/browser_start.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <variant>

// At -O2 GCC 12 sees a "potential null pointer dereference" inside Asio's io_context executor
// (the executor's context pointer, never null there); it is Asio's code, not ours.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "browser/start_lock.hpp"
#include "nrv/base/json.hpp"
#include "nrv/base/log.hpp"
#include "nrv/base/private_folders.hpp"
#include "nrv/base/state_file.hpp"
#include "nrv/computer/blocking_work.hpp"
#include "nrv/computer/browser_system.hpp"
#include "nrv/computer/cancellation_asio.hpp"
#include "nrv/computer/private_browser_end.hpp"
#include "nrv/computer/unicode_text.hpp"

namespace nrv {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

using SessionResult = std::expected<BrowserSession, std::string>;

std::unexpected<std::string> failure(std::string_view text) {
  return std::unexpected(std::string(text));
}

// The helper's settings are a line; a file at their place that is larger is none of ours.
constexpr std::size_t kStateFileLimit = 4096;

std::string_view not_installed_text(Platform platform) {
  return platform == Platform::Linux
             ? kBrowserNotInstalled
             : std::string_view(
                   "Google Chrome or Microsoft Edge isn't installed on this computer.");
}

// The browser's folder holds the helper's settings, which can name programs for it to run: it
// must be a real folder of this user that nobody else can enter.
bool folder_is_private(const fs::path& folder) {
  struct stat info {};
  if (lstat(folder.c_str(), &info) != 0) {
    return false;
  }
  return S_ISDIR(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 077) == 0;
}

EnvPairs helper_environment(const BrowserConfig& config) {
  return browser_helper_env(config.data_dir / "agent-browser.json");
}

BrowserSession session_for(const BrowserConfig& config, std::string browser_id,
                           const BrowserEndpoint& endpoint) {
  BrowserSession session{config.agent_browser.value_or(fs::path()),
                         config.data_dir / "agent-browser.json", std::move(browser_id),
                         endpoint.port};
  session.key = endpoint.key;
  return session;
}

// Waits until the running browser answers over its pipe: its id, or nothing when it ended or did
// not answer before the deadline.
asio::awaitable<std::optional<std::string>> wait_for_answer(
    BrowserSystem& system, std::uint16_t port, std::chrono::steady_clock::time_point deadline,
    std::chrono::milliseconds round_pause) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  for (;;) {
    std::optional<std::string> id = co_await system.devtools_browser_id(port);
    if (id) {
      co_return id;
    }
    const std::optional<BrowserEndpoint> running = system.running_browser();
    if (!running || running->port != port || std::chrono::steady_clock::now() >= deadline) {
      co_return std::nullopt;
    }
    pause.expires_after(round_pause);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// The first process of this user's own that runs as a browser (not one of a browser's helper
// processes) with this profile argument.
asio::awaitable<std::optional<ProcessCommandLine>> profile_holder(BrowserSystem& system,
                                                                  const std::string& needle) {
  std::vector<ProcessCommandLine> lines = co_await system.browser_command_lines();
  for (auto& process : lines) {
    if (process.line.find(" --type=") == std::string::npos &&
        has_profile_arg(process.line, needle)) {
      co_return std::move(process);
    }
  }
  co_return std::nullopt;
}

// Under the start lock.
asio::awaitable<SessionResult> start_or_reuse(std::shared_ptr<const BrowserConfig> config,
                                              BrowserStartTuning tuning) {
  auto executor = co_await asio::this_coro::executor;
  AsyncLock& lock = config->start_lock->lock(executor);
  const AsyncLock::Hold hold = co_await lock.lock();

  BrowserSystem& system = *config->system;
  const fs::path profile = config->data_dir / "chrome-profile";

  // The browser this process started, while it runs.
  if (const std::optional<BrowserEndpoint> running = system.running_browser()) {
    const auto deadline = std::chrono::steady_clock::now() + tuning.start_wait;
    const std::optional<std::string> id =
        co_await wait_for_answer(system, running->port, deadline, tuning.round_pause);
    if (id) {
      co_return session_for(*config, *id, *running);
    }
    if (system.running_browser()) {
      co_return failure(kBrowserStartTimedOut);
    }
  }

  // A browser of this profile that is not ours (left by an earlier version, or started by hand)
  // holds the profile: a second one would only hand over to it. The one an earlier run of the
  // program started ends by itself once that run's pipe closed (a quit or a kill just before this
  // start), within moments: it is given the time a start has. Only the person's own processes
  // count: another user's cannot hold the person's profile, and may name it only to block it.
  const std::string needle = "--user-data-dir=" + profile.native();
  const auto held_until = std::chrono::steady_clock::now() + tuning.start_wait;
  for (;;) {
    const std::optional<ProcessCommandLine> holder = co_await profile_holder(system, needle);
    if (!holder) {
      break;
    }
    if (std::chrono::steady_clock::now() >= held_until) {
      co_return std::unexpected(browser_profile_held_text(holder->program, holder->pid));
    }
    asio::steady_timer pause(executor, tuning.round_pause);
    co_await pause.async_wait(asio::use_awaitable);
  }

  std::error_code error;
  fs::create_directories(profile, error);
  if (error) {
    co_return failure(kBrowserProfileFailed);
  }
  // A background process of the helper that an earlier run of the program left (one ended by a
  // crash or a kill before it could end it), or that served a browser ended from outside, holds
  // a connection to a browser that is gone and fails every step: ended before the new browser is
  // handed to the helper.
  if (config->runner && config->agent_browser) {
    auto end_left = [config] {
      return config->runner->end_daemon(*config->agent_browser, helper_environment(*config));
    };
    const bool ended = co_await run_blocking(std::move(end_left));
    if (ended) {
      log_info(kAgentBrowserLogTarget, "computer-browser-helper-left-behind-ended");
    }
  }
  const fs::path program = *config->executable;
  std::expected<BrowserEndpoint, std::string> launched =
      co_await system.launch_browser(program, browser_launch_args(profile));
  if (!launched) {
    co_return std::unexpected(std::move(launched.error()));
  }
  const BrowserEndpoint endpoint = *launched;
  const auto deadline = std::chrono::steady_clock::now() + tuning.start_wait;
  const std::optional<std::string> id =
      co_await wait_for_answer(system, endpoint.port, deadline, tuning.round_pause);
  if (!id) {
    co_return failure(system.running_browser() ? kBrowserStartTimedOut : kBrowserLaunchFailed);
  }
  log_info(kAgentBrowserLogTarget, "computer-browser-started port={}", endpoint.port);
  co_await system.close_new_tab_pages(endpoint.port);
  co_return session_for(*config, *id, endpoint);
}

}  // namespace

asio::awaitable<SessionResult> ensure_browser(std::shared_ptr<const BrowserConfig> config,
                                              CancellationToken cancel, BrowserStartTuning tuning) {
  using namespace asio::experimental::awaitable_operators;

  // Chromium will not run as root with its sandbox, and the private browser never runs without.
  if (config->root_user) {
    co_return failure(kBrowserRootRefused);
  }
  std::error_code error;
  if (!config->agent_browser || !fs::is_regular_file(*config->agent_browser, error)) {
    co_return failure(kBrowserHelperMissing);
  }
  if (config->data_dir.empty() || !create_private_folders(config->data_dir)) {
    co_return failure(kBrowserFolderFailed);
  }
  if (!folder_is_private(config->data_dir)) {
    co_return failure(kBrowserFolderNotPrivate);
  }
  const fs::path settings = config->data_dir / "agent-browser.json";
  const std::optional<std::string> current = read_state_text(settings, kStateFileLimit);
  if (!current || trim_unicode(*current) != "{}") {
    if (!write_state_file(settings, "{}\n")) {
      co_return failure(kBrowserSettingsFailed);
    }
  }

  if (!config->executable) {
    co_return failure(not_installed_text(config->platform));
  }
  auto raced = co_await (start_or_reuse(config, std::move(tuning)) || wait_cancelled(cancel));
  if (raced.index() == 1) {
    co_return failure(kBrowserStopped);
  }
  co_return std::move(std::get<0>(raced));
}

void close_private_browser(const BrowserConfig& config) {
  if (config.runner && config.agent_browser && !config.data_dir.empty()) {
    (void)config.runner->end_daemon(*config.agent_browser, helper_environment(config));
  }
  if (config.system) {
    config.system->close_browser();
  }
}

std::string browser_profile_held_text(std::string_view program, std::uint32_t pid) {
  // The name comes from a process of the person's own, but may still be any text: only its
  // printable part is told.
  std::string name;
  for (char c : program.substr(0, 64)) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) {
      name += c;
    }
  }
  if (name.empty()) {
    name = "a program";
  }
  return fmt::format(
      "The Norvessa's browser profile is held by {} (process {}), which Norvessa can't reach. "
      "Quit {} (process {}) and try again.",
      name, pid, name, pid);
}

// The storage key stays in the profile (basic store): asking the person's keyring would show them a
// prompt to create one on desktops whose login unlocks none, and the pages stop answering behind
// it. The profile folder is owner-only, which is what protects it.
std::vector<std::string> browser_launch_args(const fs::path& profile) {
  return {"--user-data-dir=" + profile.native(), "--remote-debugging-pipe",
          "--password-store=basic", "--no-first-run", "--no-default-browser-check"};
}

bool has_profile_arg(std::string_view line, std::string_view needle) {
  auto bounds = [](char c) { return c == ' ' || c == '\t' || c == '"'; };
  for (std::size_t at = line.find(needle); at != std::string_view::npos;
       at = line.find(needle, at + 1)) {
    const bool start_ok = at == 0 || bounds(line[at - 1]);
    const std::size_t end = at + needle.size();
    const bool end_ok = end == line.size() || bounds(line[end]);
    if (start_ok && end_ok) {
      return true;
    }
  }
  return false;
}

}  // namespace nrv
