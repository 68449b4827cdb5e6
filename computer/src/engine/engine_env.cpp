#include "nrv/computer/engine_env.hpp"

#include <cstdlib>

#include "nrv/computer/unicode_text.hpp"

namespace nrv {

namespace {

bool is_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Char ch = decode_utf8(text, at);
    if (ch.code == U'\uFFFD' && ch.length == 1) {
      return false;
    }
    at += ch.length;
  }
  return true;
}

std::optional<std::string> variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || *value == '\0' || !is_utf8(value)) {
    return std::nullopt;
  }
  return std::string(value);
}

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
  return *context.resources_dir / "bin" / name;
}

}  // namespace nrv
