/*
 * Builds the desktop engine from the environment and context. A cua-driver engine is always made.
 * When an engine choice is set to anything other than agent-desktop, that driver is returned
 * alone. Otherwise an agent-desktop engine is made on Linux and paired with the driver in a
 * SwitchingEngine. The SwitchingEngine is given a reason callback that runs the helper's
 * "permissions" command to learn why access is missing.
 */
#include "nrv/computer/engine_selection.hpp"

#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "nrv/computer/helper_runner.hpp"
#include "nrv/computer/switching_engine.hpp"

namespace nrv {

namespace {

constexpr std::string_view kAgentDesktopName = "agent-desktop";
constexpr std::string_view kCuaDriverName = "cua-driver";

// Only a non-empty string yields text; any other JSON value gives nothing.
std::optional<std::string> nonempty_text(const Json& value) {
  if (value.is_string() && !value.get<std::string>().empty()) {
    return value.get<std::string>();
  }
  return std::nullopt;
}

// What the helper says is missing when its permissions are not granted: the message beside its
// accessibility state, else its error message. Nothing when no helper file is there, when it
// could not be run, when it gave no message, or when it now says granted.
NotGrantedReason helper_not_granted_reason(std::filesystem::path program,
                                           std::chrono::milliseconds limit) {
  // The program and time limit are captured by value, so the callback outlives this call, and each
  // call of it runs the helper anew.
  return [program = std::move(program),
          limit]() -> boost::asio::awaitable<std::optional<std::string>> {
    std::error_code error;
    // The error_code overload does not throw, so a missing or unreadable path simply yields
    // nothing.
    if (!std::filesystem::is_regular_file(program, error)) {
      co_return std::nullopt;
    }
    HelperRunOptions options;
    options.timeout = limit;
    const std::vector<std::string> arguments = {"permissions"};
    const Envelope reply = co_await run_desktop_helper(program, arguments, std::move(options));
    // A run that got no answer from the helper gives no reason, rather than a message about the
    // failed run.
    if (reply.error && reply.error->code == kNoAnswerCode) {
      co_return std::nullopt;
    }
    const Json* accessibility = nullptr;
    if (reply.data.is_object()) {
      if (auto found = reply.data.find("accessibility");
          found != reply.data.end() && found->is_object()) {
        accessibility = &*found;
      }
    }
    if (accessibility != nullptr) {
      // An absent state compares as null, so only an explicit "granted" ends the search with
      // nothing.
      if (accessibility->value("state", Json()) == Json("granted")) {
        co_return std::nullopt;
      }
      if (auto message = nonempty_text(accessibility->value("message", Json()))) {
        co_return message;
      }
    }
    // Falls back to the error's message when the accessibility part gives none.
    if (reply.error && reply.error->message && !reply.error->message->empty()) {
      co_return *reply.error->message;
    }
    co_return std::nullopt;
  };
}

}  // namespace

std::optional<std::filesystem::path> agent_desktop_program(const EngineEnv& env,
                                                           const EngineContext& context) {
  if (env.agent_desktop_path) {
    return env.agent_desktop_path;
  }
  // The bundled agent-desktop program sits in a folder of its own name,
  // R/bin/agent-desktop/agent-desktop, while cua-driver below is R/bin/cua-driver.
  if (auto folder = resource_helper_path(context, kAgentDesktopName)) {
    return *folder / kAgentDesktopName;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> cua_driver_program(const EngineEnv& env,
                                                        const EngineContext& context) {
  if (env.cua_driver_path) {
    return env.cua_driver_path;
  }
  if (context.resources_dir) {
    return *context.resources_dir / "bin" / kCuaDriverName;
  }
  return std::nullopt;
}

SharedEngine build_desktop_engine(const EngineEnv& env, const EngineContext& context,
                                  DesktopEngineTimings timings) {
  // The driver is built first because both returns use it; a null path is passed on when neither
  // the variable nor a resources folder gives one.
  auto driver = std::make_shared<CuaDriverEngine>(cua_driver_program(env, context),
                                                  context.host_bundle_id, timings.driver);
  // An unset choice falls through to the switching engine.
  if (env.engine_choice && *env.engine_choice != kAgentDesktopChoice) {
    return driver;
  }
  const auto helper = agent_desktop_program(env, context);
  auto desktop = std::make_shared<AgentDesktopEngine>(helper, Platform::Linux, timings.desktop);
  NotGrantedReason reason;
  // Without a helper path the reason stays default-constructed, so the SwitchingEngine gets no way
  // to ask.
  if (helper) {
    reason = helper_not_granted_reason(*helper, timings.desktop.permission_limit);
  }
  return std::make_shared<SwitchingEngine>(std::move(desktop), std::move(driver),
                                           std::move(reason));
}

}  // namespace nrv
