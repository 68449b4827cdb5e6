#pragma once

// The private browser's configuration, found once at start and shared read-only with the relay
// and the tool executor.

#include <filesystem>
#include <optional>

namespace nrv {

struct BrowserConfig {
  // Where the private browser keeps its profile and its own records.
  std::filesystem::path data_dir;
  // The agent-browser helper program, when one was found.
  std::optional<std::filesystem::path> agent_browser;
  // A Chrome-family browser executable, when one was found.
  std::optional<std::filesystem::path> executable;
  // Set when the configuration is made: without a known executable the browser is not ready.
  bool requires_executable = true;
};

}  // namespace nrv
