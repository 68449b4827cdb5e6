/*
 * Reads the engine's environment into an EngineEnv, with an empty variable treated as unset, and
 * builds the path of a helper program under the context's resources folder.
 */
#include "nrv/computer/engine_env.hpp"

#include "nrv/base/env_text.hpp"

namespace nrv {

namespace {

// An empty value counts as unset.
std::optional<std::string> variable(std::string_view name) {
  std::optional<std::string> value = environment_text(name);
  if (!value || value->empty()) {
    return std::nullopt;
  }
  return value;
}

// A set variable's text becomes the path as it stands.
std::optional<std::filesystem::path> path_variable(std::string_view name) {
  auto value = variable(name);
  return value ? std::optional<std::filesystem::path>(std::move(*value)) : std::nullopt;
}

}  // namespace

EngineEnv read_engine_env() {
  EngineEnv env;
  env.agent_desktop_path = path_variable(kAgentDesktopPathVariable);
  env.cua_driver_path = path_variable(kCuaDriverPathVariable);
  env.agent_browser_path = path_variable(kAgentBrowserPathVariable);
  env.engine_choice = variable(kEngineChoiceVariable);
  return env;
}

std::optional<std::filesystem::path> resource_helper_path(const EngineContext& context,
                                                          std::string_view name) {
  if (!context.resources_dir) {
    return std::nullopt;
  }
  // Gives R/bin/name for a resources folder R, and nothing when the context has no resources
  // folder.
  return *context.resources_dir / "bin" / name;
}

}  // namespace nrv
