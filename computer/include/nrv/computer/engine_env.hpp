#pragma once

// What the desktop engines and the browser configuration are built from: the overrides read once
// from the environment at start, and the application's own folders and identifier.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nrv {

inline constexpr std::string_view kAgentDesktopPathVariable = "AGENT_DESKTOP_PATH";
inline constexpr std::string_view kCuaDriverPathVariable = "CUA_DRIVER_PATH";
inline constexpr std::string_view kAgentBrowserPathVariable = "AGENT_BROWSER_PATH";
inline constexpr std::string_view kEngineChoiceVariable = "NORVESSA_COMPUTER_ENGINE";

// The engine choice that keeps the agent-desktop engine first (compared byte for byte).
inline constexpr std::string_view kAgentDesktopChoice = "agent-desktop";

// Each field is absent when its variable is unset, empty or not valid UTF-8; a present value is
// kept exactly as read (no trimming, no case folding, no check that the path exists).
struct EngineEnv {
  std::optional<std::filesystem::path> agent_desktop_path;  // AGENT_DESKTOP_PATH
  std::optional<std::filesystem::path> cua_driver_path;     // CUA_DRIVER_PATH
  std::optional<std::filesystem::path> agent_browser_path;  // AGENT_BROWSER_PATH
  std::optional<std::string> engine_choice;                 // NORVESSA_COMPUTER_ENGINE

  bool operator==(const EngineEnv&) const = default;
};

// Built once by the application's set-up.
struct EngineContext {
  // The application's resources folder: resources/ beside the program's real path.
  std::optional<std::filesystem::path> resources_dir;
  // The application's identifier, handed to the driver server.
  std::optional<std::string> host_bundle_id;
  // The application's data folder; only the browser configuration reads it.
  std::optional<std::filesystem::path> data_dir;

  bool operator==(const EngineContext&) const = default;
};

// Reads AGENT_DESKTOP_PATH, CUA_DRIVER_PATH, AGENT_BROWSER_PATH and NORVESSA_COMPUTER_ENGINE, in
// this order.
EngineEnv read_engine_env();

// The keeper program under <resources>/bin (process.hpp: set_keeper_program).
inline constexpr std::string_view kKeeperProgramName = "keeper/nrv-keeper";

// <resources>/bin/<name>, or nothing without a resources folder. Nothing is checked on disk.
std::optional<std::filesystem::path> resource_helper_path(const EngineContext& context,
                                                          std::string_view name);

}  // namespace nrv
