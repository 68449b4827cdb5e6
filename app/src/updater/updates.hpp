#pragma once

// Self-update: when a check runs, what the person is told in each outcome, and what happens once
// they accept an offered update. The framework's updater does the transport, the version
// comparison, the signature check and the installation. Plain C++: the loop's Asio side is in
// update_loop.hpp.

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nrv/framework/app.hpp"

namespace nrv::app {

// The sleep between two background checks.
inline constexpr std::chrono::seconds UPDATE_CHECK_INTERVAL{14'400};
inline constexpr std::string_view kUpdaterLogTarget = "norvessa_desktop_lib::updater";

inline constexpr std::string_view kUpdatesNotSetUp = "Updates aren't set up in this build yet.";
inline constexpr std::string_view kUpdateCheckFailed =
    "Couldn't check for updates. Check your connection and try again.";
inline constexpr std::string_view kUpToDate = "You're on the latest version of Norvessa.";
inline constexpr std::string_view kUpdateInstallFailed =
    "The update couldn't be installed. Try again later.";
inline constexpr std::string_view kOfferTitle = "Update available";
inline constexpr std::string_view kOfferRestart = "Restart now";
inline constexpr std::string_view kOfferLater = "Later";
inline constexpr std::string_view kMessageTitle = "Norvessa";

// "Norvessa 1.2.3 is available. Download it and restart?"
std::string offer_text(std::string_view version);

// An update the feed offers: its version and the operation that downloads, verifies and
// installs it (blocking), giving the program to start afterwards.
struct OfferedUpdate {
  std::string version;
  std::function<std::expected<std::filesystem::path, std::string>()> download_and_install;
};

// How the checks reach the framework's updater, the runtime and the restart. Put into the
// managed state by the set-up; `default_update_services` stand in when none are there.
struct UpdateServices {
  // Builds the framework's updater from its plugin state and asks the feed (blocking): an
  // offered update, nothing when this version is the latest, or the error.
  std::function<std::expected<std::optional<OfferedUpdate>, std::string>(const framework::App&)>
      check;
  // Ends this process and starts the program at the path.
  std::function<void(const framework::App&, const std::filesystem::path&)> restart;
  // Runs the blocking task detached, off the main thread.
  std::function<void(std::function<void()>)> spawn;
  // Set while an install runs: the offer dialogs are independent, and a second accepted offer
  // must not start a second install over the first.
  std::shared_ptr<std::atomic<bool>> installing = std::make_shared<std::atomic<bool>>(false);
};

// Runs the task on the update threads (update_loop.hpp), detached.
void run_on_update_threads(std::function<void()> task);

// The framework's updater, the framework's restart, and the update threads.
UpdateServices default_update_services();
// The services in the managed state (putting the defaults there when none are).
UpdateServices& update_services(const framework::App& app);

// Updates are set up when "updater" is an object whose "pubkey" is text that is not blank.
bool updates_set_up(const framework::PluginConfig& plugins);

// One check (blocking). `interactive` chooses which outcomes are shown, not the outcome.
void check_for_updates(const framework::App& app, bool interactive);

// An information dialog titled "Norvessa" with one OK button; nobody waits for it, and its
// answer and a failure to show it are dropped.
void show_message(const framework::App& app, std::string_view text);

// The offer dialog's answer: true starts the install, detached; false lets the update go.
void on_update_prompt_answer(OfferedUpdate update, const framework::App& app, bool accepted);

// Downloads and installs the update, then restarts into it (blocking). A failure is logged and
// shown, and the program goes on as it was. Does nothing while another install runs.
void install_update(const framework::App& app, OfferedUpdate update);

// The menu item's check: interactive, detached.
void spawn_update_check(const framework::App& app);

// Starts the background loop, detached; returns at once.
void start_update_loop(const framework::App& app);

}  // namespace nrv::app
