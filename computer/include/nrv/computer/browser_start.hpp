#pragma once

// Starts the private browser when needed and proves that the DevTools port belongs to it before
// any helper is pointed at it. The browser outlives the step and the application; what survives
// between calls is the running browser, its profile and chrome-direct.json.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nrv/computer/browser_config.hpp"
#include "nrv/computer/browser_runner.hpp"
#include "nrv/computer/cancellation.hpp"
#include "nrv/computer/platform.hpp"

namespace nrv {

inline constexpr std::string_view kBrowserRootRefused =
    "The private browser doesn't run as the root user.";
inline constexpr std::string_view kBrowserHelperMissing =
    "The computer-control component is missing from this install. Reinstall Norvessa.";
inline constexpr std::string_view kBrowserFolderFailed = "Couldn't prepare the browser's folder.";
inline constexpr std::string_view kBrowserFolderNotPrivate =
    "The browser's folder is open to other users or isn't this user's own, so it isn't used.";
inline constexpr std::string_view kBrowserSettingsFailed =
    "Couldn't prepare the browser's settings.";
inline constexpr std::string_view kBrowserNotInstalled =
    "Google Chrome, Microsoft Edge or Chromium isn't installed on this computer.";
inline constexpr std::string_view kBrowserOpenWithoutConnection =
    "The Norvessa's browser window is open without the connection it needs. Quit that window "
    "(the one Norvessa opened, not your everyday browser) and try again.";
inline constexpr std::string_view kBrowserNoFreePort = "No free local port for the browser.";
inline constexpr std::string_view kBrowserProfileFailed = "Couldn't prepare the browser's profile.";
inline constexpr std::string_view kBrowserStartTimedOut =
    "The browser didn't start within 20 seconds.";

// Ports: a kept one is considered in [20000, 65535]; new ones are drawn from [20000, 32000].
inline constexpr std::uint16_t kLowestBrowserPort = 20000;
inline constexpr std::uint64_t kBrowserPortSpan = 12001;
inline constexpr int kBrowserPortDraws = 200;

struct BrowserStartTuning {
  // How long a launched browser has to answer, and the pause between two looks.
  std::chrono::milliseconds start_wait{20'000};
  std::chrono::milliseconds round_pause{100};
  // A uniformly distributed 64-bit value, different on every call and in every run; empty: the
  // system's random source.
  std::function<std::uint64_t()> random;
};

struct ProvenBrowser {
  std::uint32_t pid = 0;
  std::string browser_id;
  std::uint16_t port = 0;
};

// Makes sure the private browser runs and is proven; the session to reach it, or a text for
// the agent.
boost::asio::awaitable<std::expected<BrowserSession, std::string>> ensure_browser(
    std::shared_ptr<const BrowserConfig> config, CancellationToken cancel,
    BrowserStartTuning tuning = {});

boost::asio::awaitable<std::optional<ProvenBrowser>> prove_browser_port(
    const BrowserConfig& config, const std::filesystem::path& profile, std::uint16_t port);

std::vector<std::string> browser_launch_args(const std::filesystem::path& profile,
                                             std::uint16_t port);
std::pair<std::filesystem::path, std::vector<std::string>> launch_command(
    Platform platform, const std::filesystem::path& browser, std::vector<std::string> arguments);

// chrome-direct.json: {"port":P} before a launch, {"port":P,"pid":N} after a proof.
void write_stored_port(const std::filesystem::path& file, std::uint16_t port,
                       std::optional<std::uint32_t> pid);
std::optional<std::uint16_t> read_stored_port(const std::filesystem::path& file);

bool has_profile_arg(std::string_view line, std::string_view needle);
std::optional<std::string> arg_value(const std::vector<std::string>& arguments,
                                     std::string_view name);
bool same_path(Platform platform, std::string_view a, std::string_view b);

}  // namespace nrv
