#pragma once

// Which desktop-control engine the process uses, decided once at start from the engine settings
// and the application's resources folder.

#include <filesystem>
#include <optional>

#include "nrv/computer/agent_desktop.hpp"
#include "nrv/computer/cua_driver.hpp"
#include "nrv/computer/engine.hpp"
#include "nrv/computer/engine_env.hpp"

namespace nrv {

// The engines' limits; tests shorten them.
struct DesktopEngineTimings {
  CuaDriverTimings driver;
  AgentDesktopTimings desktop;
};

// AGENT_DESKTOP_PATH, else <resources>/bin/agent-desktop/agent-desktop, else nothing.
std::optional<std::filesystem::path> agent_desktop_program(const EngineEnv& env,
                                                           const EngineContext& context);
// CUA_DRIVER_PATH, else <resources>/bin/cua-driver, else nothing.
std::optional<std::filesystem::path> cua_driver_program(const EngineEnv& env,
                                                        const EngineContext& context);

// The process's engine. Without a choice, or with exactly "agent-desktop", a SwitchingEngine of
// the agent-desktop engine first and the driver engine second; any other choice, the driver
// engine alone. Never fails: a missing program shows up later as a start or call failure.
SharedEngine build_desktop_engine(const EngineEnv& env, const EngineContext& context,
                                  DesktopEngineTimings timings = {});

}  // namespace nrv
