#pragma once

// The executable that launch_app starts on win32: the agent's app name checked for anything
// that looks like a path, common names mapped to their executables, and the full path the
// registry's App Paths keys give (read through the system's "reg" program). Blocking: callers
// run it on a blocking pool.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nrv::desktop_detail {

inline constexpr std::string_view kAppPathRefusal =
    "Open an app by its name (\"Notepad\", \"chrome.exe\"), not a path.";

// An executable's file name to its registered full path, or nothing.
using AppPathResolver = std::function<std::optional<std::string>(const std::string& executable)>;

// Whether a name (trimmed of white space) is refused: empty, or holding a double quote mark, %,
// /, : or \, or a control character (below 32, or 127 to 159).
bool refused_app_name(std::string_view trimmed);

// The executable to launch for the agent's name, or the refusal text.
std::expected<std::string, std::string> resolve_app_executable(std::string_view name,
                                                               const AppPathResolver& resolver);

// What a finished "reg" run gave: its exit code and its standard output.
struct RegOutput {
  int exit_code = 0;
  std::string output;
};
// Runs "reg" with the arguments; nothing when it cannot be started.
using RegProgram = std::function<std::optional<RegOutput>(const std::vector<std::string>& args)>;
// The value of an environment variable, or nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The default value a "reg query ... /ve" output shows (REG_EXPAND_SZ before REG_SZ), trimmed,
// unquoted and with its %NAME% references expanded; nothing without such a line, with a
// reference to a variable that is not set or not UTF-8, or when the result is empty.
std::optional<std::string> reg_default_value(std::string_view output, const EnvLookup& env);

// The registered path of an executable, HKCU before HKLM; only a path that names an existing
// regular file counts.
std::optional<std::string> query_app_paths(const std::string& executable, const RegProgram& reg,
                                           const EnvLookup& env);
// The same with the system's "reg" program and this process's environment.
std::optional<std::string> query_app_paths(const std::string& executable);

}  // namespace nrv::desktop_detail
