#include "nrv/computer/browser_start.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <variant>

// At -O2 GCC 12 sees a "potential null pointer dereference" inside Asio's io_context executor
// (the executor's context pointer, never null there); it is Asio's code, not ours.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "browser/start_lock.hpp"
#include "engine/lossy_utf8.hpp"
#include "nrv/base/json.hpp"
#include "nrv/base/log.hpp"
#include "nrv/base/private_folders.hpp"
#include "nrv/base/state_file.hpp"
#include "nrv/computer/browser_system.hpp"
#include "nrv/computer/cancellation_asio.hpp"
#include "nrv/computer/unicode_text.hpp"

namespace nrv {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

using SessionResult = std::expected<BrowserSession, std::string>;

std::unexpected<std::string> failure(std::string_view text) {
  return std::unexpected(std::string(text));
}

bool valid_utf8(std::string_view text) { return engine_detail::utf8_lossy(text) == text; }

// The kept port and the helper's settings are a line each; a file at their place that is larger
// is none of ours.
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

std::uint64_t system_random() {
  static thread_local std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) | device();
}

BrowserSession session_for(const BrowserConfig& config, std::string browser_id,
                           std::uint16_t port) {
  return BrowserSession{config.agent_browser.value_or(fs::path()),
                        config.data_dir / "agent-browser.json", std::move(browser_id), port};
}

// The digits right after the first "--remote-debugging-port=" of a command line, as a port a
// kept browser may use.
std::optional<std::uint16_t> command_line_port(std::string_view line) {
  constexpr std::string_view key = "--remote-debugging-port=";
  const auto at = line.find(key);
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  std::size_t digits = 0;
  for (std::size_t i = at + key.size(); i < line.size() && line[i] >= '0' && line[i] <= '9';
       ++i, ++digits) {
    value = value * 10 + static_cast<std::uint32_t>(line[i] - '0');
    if (value > 65535) {
      return std::nullopt;
    }
  }
  if (digits == 0 || value < kLowestBrowserPort) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Steps 6 to 15, under the start lock.
asio::awaitable<SessionResult> start_or_reuse(std::shared_ptr<const BrowserConfig> config,
                                              BrowserStartTuning tuning) {
  auto executor = co_await asio::this_coro::executor;
  AsyncLock& lock = config->start_lock->lock(executor);
  const AsyncLock::Hold hold = co_await lock.lock();

  BrowserSystem& system = *config->system;
  const fs::path profile = config->data_dir / "chrome-profile";
  const fs::path port_file = config->data_dir / "chrome-direct.json";

  std::optional<std::uint16_t> reuse;
  std::optional<std::uint16_t> excluded;
  if (auto stored = read_stored_port(port_file)) {
    const std::optional<std::string> product = co_await system.chrome_product_on_port(*stored);
    if (!product) {
      reuse = stored;
    } else {
      const std::optional<ProvenBrowser> proven =
          co_await prove_browser_port(*config, profile, *stored);
      if (proven) {
        write_stored_port(port_file, *stored, proven->pid);
        co_return session_for(*config, proven->browser_id, *stored);
      }
      log_warn(kAgentBrowserLogTarget, "computer-browser-port-not-ours port={}", *stored);
      excluded = stored;
    }
  }

  const std::string needle = "--user-data-dir=" + profile.native();
  const std::vector<std::string> lines = co_await system.browser_command_lines();
  bool kept_any = false;
  for (const auto& line : lines) {
    if (line.find(" --type=") != std::string::npos || !has_profile_arg(line, needle)) {
      continue;
    }
    kept_any = true;
    const std::optional<std::uint16_t> port = command_line_port(line);
    if (!port) {
      continue;
    }
    const std::optional<std::string> product = co_await system.chrome_product_on_port(*port);
    if (!product) {
      continue;
    }
    const std::optional<ProvenBrowser> proven =
        co_await prove_browser_port(*config, profile, *port);
    if (!proven) {
      continue;
    }
    write_stored_port(port_file, *port, proven->pid);
    co_return session_for(*config, proven->browser_id, *port);
  }
  if (kept_any) {
    co_return failure(kBrowserOpenWithoutConnection);
  }

  std::optional<std::uint16_t> chosen;
  if (reuse && system.port_is_free(*reuse)) {
    chosen = reuse;
  } else {
    auto random = tuning.random ? tuning.random : system_random;
    for (int draw = 0; draw < kBrowserPortDraws && !chosen; ++draw) {
      const auto port =
          static_cast<std::uint16_t>(kLowestBrowserPort + random() % kBrowserPortSpan);
      if (port != excluded && system.port_is_free(port)) {
        chosen = port;
      }
    }
  }
  if (!chosen) {
    co_return failure(kBrowserNoFreePort);
  }
  const std::uint16_t port = *chosen;
  write_stored_port(port_file, port, std::nullopt);

  std::error_code error;
  fs::create_directories(profile, error);
  if (error) {
    co_return failure(kBrowserProfileFailed);
  }
  auto [program, arguments] =
      launch_command(config->platform, *config->executable, browser_launch_args(profile, port));
  if (auto launched = system.launch_browser(program, arguments); !launched) {
    co_return std::unexpected(std::move(launched.error()));
  }

  const auto deadline = std::chrono::steady_clock::now() + tuning.start_wait;
  asio::steady_timer pause(executor);
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return failure(kBrowserStartTimedOut);
    }
    const std::optional<std::string> product = co_await system.chrome_product_on_port(port);
    if (product) {
      const std::optional<ProvenBrowser> proven =
          co_await prove_browser_port(*config, profile, port);
      if (proven) {
        log_info(kAgentBrowserLogTarget, "computer-browser-started port={}", port);
        write_stored_port(port_file, port, proven->pid);
        co_await system.close_new_tab_pages(port);
        co_return session_for(*config, proven->browser_id, port);
      }
    }
    pause.expires_after(tuning.round_pause);
    co_await pause.async_wait(asio::use_awaitable);
  }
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

asio::awaitable<std::optional<ProvenBrowser>> prove_browser_port(const BrowserConfig& config,
                                                                 const fs::path& profile,
                                                                 std::uint16_t port) {
  BrowserSystem& system = *config.system;
  const std::optional<std::string> first_id = co_await system.devtools_browser_id(port);
  if (!first_id || !config.executable) {
    co_return std::nullopt;
  }
  const std::optional<std::uint32_t> pid = co_await system.port_owner_pid(port);
  if (!pid) {
    co_return std::nullopt;
  }
  const std::optional<ProcessInfo> info = co_await system.process_info(*pid);
  if (!info) {
    co_return std::nullopt;
  }
  const std::string& browser = config.executable->native();
  if (!valid_utf8(info->image_path) || !valid_utf8(browser) ||
      !same_path(config.platform, info->image_path, browser)) {
    co_return std::nullopt;
  }
  for (const auto& argument : info->arguments) {
    if (argument == "--type" || argument.starts_with("--type=")) {
      co_return std::nullopt;  // a helper process of some browser, never the browser itself
    }
  }
  const std::string& profile_text = profile.native();
  const std::optional<std::string> data_dir = arg_value(info->arguments, "--user-data-dir");
  if (!valid_utf8(profile_text) || !data_dir ||
      !same_path(config.platform, *data_dir, profile_text)) {
    co_return std::nullopt;
  }
  if (arg_value(info->arguments, "--remote-debugging-port") != std::to_string(port)) {
    co_return std::nullopt;
  }
  const std::optional<std::string> second_id = co_await system.devtools_browser_id(port);
  if (!second_id) {
    co_return std::nullopt;
  }
  if (*second_id != *first_id) {
    log_warn(kAgentBrowserLogTarget, "computer-browser-changed-during-proof port={}", port);
    co_return std::nullopt;
  }
  co_return ProvenBrowser{*pid, *second_id, port};
}

std::vector<std::string> browser_launch_args(const fs::path& profile, std::uint16_t port) {
  return {"--user-data-dir=" + profile.native(), fmt::format("--remote-debugging-port={}", port),
          "--no-first-run", "--no-default-browser-check"};
}

std::pair<fs::path, std::vector<std::string>> launch_command(Platform platform,
                                                             const fs::path& browser,
                                                             std::vector<std::string> arguments) {
  constexpr std::string_view bundle_marker = ".app/Contents/MacOS/";
  const std::string& text = browser.native();
  const auto at = text.find(bundle_marker);
  if (platform == Platform::Darwin && at != std::string::npos) {
    std::vector<std::string> open_args{"-n", "-a", text.substr(0, at + 4), "--args"};
    open_args.insert(open_args.end(), arguments.begin(), arguments.end());
    return {fs::path("/usr/bin/open"), std::move(open_args)};
  }
  return {browser, std::move(arguments)};
}

void write_stored_port(const fs::path& file, std::uint16_t port, std::optional<std::uint32_t> pid) {
  const std::string text = pid ? fmt::format("{{\"port\":{},\"pid\":{}}}\n", port, *pid)
                               : fmt::format("{{\"port\":{}}}\n", port);
  // Every step with a kept browser proves it again: the file, already right, is left as it is.
  if (read_state_text(file, kStateFileLimit) == text) {
    return;
  }
  // A failed write only means the next start finds no kept port.
  (void)write_state_file(file, text);
}

std::optional<std::uint16_t> read_stored_port(const fs::path& file) {
  const std::optional<std::string> text = read_state_text(file, kStateFileLimit);
  if (!text || !valid_utf8(*text)) {
    return std::nullopt;
  }
  auto json = read_json(*text);
  if (!json) {
    return std::nullopt;
  }
  const Json* port = nullptr;
  if (json->is_object()) {
    port = json_map_get(*json, "port");
  } else if (json->is_array() && json->size() == 1) {
    port = &(*json)[0];
  }
  if (port == nullptr || !port->is_number_unsigned()) {
    return std::nullopt;
  }
  const auto value = port->get<std::uint64_t>();
  if (value < kLowestBrowserPort || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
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

std::optional<std::string> arg_value(const std::vector<std::string>& arguments,
                                     std::string_view name) {
  const std::string prefix = std::string(name) + "=";
  std::optional<std::string> value;
  int found = 0;
  for (const auto& argument : arguments) {
    if (argument.starts_with(prefix)) {
      ++found;
      value = argument.substr(prefix.size());
    }
  }
  if (found != 1) {
    return std::nullopt;
  }
  return value;
}

bool same_path(Platform platform, std::string_view a, std::string_view b) {
  if (platform == Platform::Win32) {
    return unicode_lower(a) == unicode_lower(b);
  }
  return a == b;
}

}  // namespace nrv
