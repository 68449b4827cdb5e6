#pragma once

// The terminal runner of run_command: its constants, timings and the plain parts of a run (the
// working folder, the shell, the outcome). The run itself, a coroutine, is in terminal_asio.hpp.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nrv/computer/engine_outcome.hpp"
#include "nrv/computer/platform.hpp"
#include "nrv/computer/process.hpp"

namespace nrv {

inline constexpr std::uint16_t kDefaultCommandTimeoutSeconds = 120;
inline constexpr std::uint64_t kStdoutCaptureChars = 60'000;
inline constexpr std::uint64_t kStdoutHeadChars = 18'000;
inline constexpr std::uint64_t kStderrCaptureChars = 12'000;
inline constexpr std::uint64_t kStderrHeadChars = 3'600;

// The waits of a run; tests shorten them.
struct TerminalTimings {
  // One second of the command's time limit.
  std::chrono::milliseconds second{1000};
  // What the two readers get, together, to finish after the command ended.
  std::chrono::milliseconds reader_budget{250};
  // How long the command gets to end after the first kill.
  std::chrono::milliseconds kill_wait{1500};
  // Delay of the second kill.
  std::chrono::milliseconds second_kill_delay = kSecondKillDelay;
};

// The home folder for commands: HOME when set and not empty, else the password database's entry
// for this user, else ".".
std::filesystem::path command_home_folder();

// The working folder a run_command cwd names: the home folder when absent, blank or "~"; "~/" and
// "~\" followed by the rest under the home folder, with the separator as typed; anything else as
// trimmed, relative paths left relative.
std::filesystem::path resolve_command_folder(const std::optional<std::string>& cwd,
                                             const std::filesystem::path& home);

// The program and arguments that run a command line in the platform's shell; `shell_variable` is
// SHELL (absent when unset or not valid UTF-8), used off Windows only.
struct ShellInvocation {
  std::string program;
  std::vector<std::string> args;
};
ShellInvocation shell_invocation(Platform platform, std::string_view command,
                                 const std::optional<std::string>& shell_variable);

// SHELL as the runner reads it.
std::optional<std::string> shell_variable();

// The sentence of a missing or non-folder working folder.
std::string missing_folder_text(std::string_view folder);

// The status line of a run whose command ended its keeper. Once the keeper is gone, a process that
// made a session of its own and whose parent had ended carries no mark of the run, so it can be
// neither found nor ended: the answer says that such processes may still run.
inline constexpr std::string_view kKeeperLostText =
    "The command ended the process that kept it. What was still running of it was stopped, but "
    "processes it started on their own may still be running on this computer.";

// What a started run saw, for composing its outcome.
struct CommandRunEnd {
  Platform platform = Platform::Linux;
  std::uint16_t timeout_seconds = kDefaultCommandTimeoutSeconds;
  std::string cwd;
  bool timed_out = false;
  bool exited = false;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> wait_error;
  // The command ended the keeper that ran it (process.hpp): its status says nothing of the
  // command, and what the command started was ended from outside the keeper.
  bool keeper_lost = false;
  std::string out;  // the finished standard output capture
  std::string err;  // the finished standard error capture
};

// The hint for PowerShell's refusal of && and || (win32 only, read on standard error).
std::optional<std::string> powershell_separator_hint(Platform platform, std::string_view err);

// The outcome of a started run: status line, sections, structured value, error mark.
EngineOutcome compose_command_outcome(const CommandRunEnd& end);

// The outcome of a run that could not start the shell.
EngineOutcome start_failure_outcome(const std::string& program, const SpawnError& error,
                                    const std::string& cwd);

// The outcome of a run whose working folder is missing.
EngineOutcome missing_folder_outcome(const std::string& cwd);

}  // namespace nrv
