#pragma once

// Starts the private browser when needed. The browser is a child of this process that speaks
// DevTools only over its pipe, which this process holds: that it answers over that pipe is what
// proves it ours. It outlives the step that started it and ends with the application (the
// profile, and the logins in it, stay); the helper reaches it through the endpoint of
// BrowserSystem, which answers only requests carrying its key.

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
// Said when a program of the person's own (named, with its process id) holds the private
// browser's profile and Norvessa cannot reach it.
std::string browser_profile_held_text(std::string_view program, std::uint32_t pid);
inline constexpr std::string_view kBrowserProfileFailed = "Couldn't prepare the browser's profile.";
inline constexpr std::string_view kBrowserStartTimedOut =
    "The browser didn't start within 20 seconds.";

struct BrowserStartTuning {
  // How long a launched browser has to answer, and the pause between two looks.
  std::chrono::milliseconds start_wait{20'000};
  std::chrono::milliseconds round_pause{100};
};

// Makes sure the private browser runs and is proven; the session to reach it, or a text for
// the agent.
boost::asio::awaitable<std::expected<BrowserSession, std::string>> ensure_browser(
    std::shared_ptr<const BrowserConfig> config, CancellationToken cancel,
    BrowserStartTuning tuning = {});

std::vector<std::string> browser_launch_args(const std::filesystem::path& profile);

bool has_profile_arg(std::string_view line, std::string_view needle);

}  // namespace nrv
