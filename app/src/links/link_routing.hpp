#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "nrv/computer/url.hpp"

namespace nrv::app {

inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";
inline constexpr std::string_view kIgnoredLinkWarning =
    "ignored a link that isn't an norvessa://open link";

// The link-scheme plugin's argument rule: when the arguments are exactly the program path and one
// more, and that one parses as an absolute URL of one of the configured schemes, that URL (which
// becomes the current link and is emitted as "deep-link://new-url"); otherwise nothing.
std::optional<Url> link_from_arguments(std::span<const std::string> args,
                                       std::span<const std::string_view> schemes);

// Whether any argument begins with "norvessa://", compared without regard to ASCII case.
bool any_link_argument(std::span<const std::string> args);

// What a second launch may ask of the running instance.
struct SecondLaunchActions {
  // The link-scheme plugin's argument rule over the whole list (it emits the link event).
  std::function<void(std::span<const std::string> args)> apply_argument_rule;
  // Show, unminimize and focus the main window, creating it at the app URL when missing.
  std::function<void()> show_main_window;
};

// A second launch handed its arguments (program path first) and working folder to this
// process: a link among them goes through the link-scheme plugin; without one the main window
// comes forward. The working folder is not used.
void on_second_instance(std::span<const std::string> args,
                        const std::filesystem::path& working_folder,
                        const SecondLaunchActions& actions);

// Shows the main window at an in-app path, resolved on the app URL's origin.
using ShowMainAt = std::function<void(const Url& url)>;
void show_main_at_path(const Url& app_url, std::string_view path, const ShowMainAt& show_main_at);

// The listener of "deep-link://new-url": its payload is a JSON array of URL strings; the first
// that is an open link is shown through `show_path`, any other first link is logged and dropped.
using ShowMainAtPath = std::function<void(const std::string& path)>;
void on_deep_link(std::string_view payload, const ShowMainAtPath& show_path);

}  // namespace nrv::app
