#include "keeper.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>

#include "nrv/base/open_files.hpp"
#include "spawn_attributes.hpp"

namespace nrv {
namespace {

struct KeeperSetting {
  std::mutex mutex;
  std::filesystem::path program;
};

KeeperSetting& keeper_setting() {
  static KeeperSetting setting;
  return setting;
}

}  // namespace

void set_keeper_program(std::filesystem::path program) {
  KeeperSetting& setting = keeper_setting();
  std::lock_guard lock(setting.mutex);
  setting.program = std::move(program);
}

std::filesystem::path keeper_program() {
  KeeperSetting& setting = keeper_setting();
  std::lock_guard lock(setting.mutex);
  return setting.program;
}

namespace detail {
namespace {

SpawnError keeper_error(int code, std::string message) {
  SpawnError error{code, std::move(message)};
  error.keeper = true;
  return error;
}

// The keeper's command line (keeper_protocol.hpp).
std::vector<std::string> keeper_arguments(const std::filesystem::path& program,
                                          const KeeperLaunch& launch) {
  std::vector<std::string> arguments{program.native(), std::to_string(getpid())};
  const std::optional<rlimit> files = child_open_file_limit();
  arguments.push_back(files ? std::to_string(files->rlim_cur) : "-");
  arguments.emplace_back(launch.cwd ? "1" : "0");
  if (launch.cwd) {
    arguments.push_back(*launch.cwd);
  }
  arguments.push_back(std::to_string(launch.candidates.size()));
  arguments.insert(arguments.end(), launch.candidates.begin(), launch.candidates.end());
  for (char* const* arg = launch.argv; *arg != nullptr; ++arg) {
    arguments.emplace_back(*arg);
  }
  return arguments;
}

// The keeper's process id; the errno of its own start failing.
std::expected<pid_t, int> spawn_keeper(const std::filesystem::path& program,
                                       const KeeperLaunch& launch, int status_write,
                                       int report_write) {
  FileActions actions;
  // The streams first: a pipe end of the program may lie on the status pipe's number.
  for (int target = STDIN_FILENO; target <= STDERR_FILENO; ++target) {
    const int end = launch.streams[static_cast<std::size_t>(target)];
    const int flags = target == STDIN_FILENO ? O_RDONLY : O_WRONLY;
    const int rc =
        end >= 0 ? posix_spawn_file_actions_adddup2(actions.get(), end, target)
                 : posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", flags, 0);
    if (rc != 0) {
      return std::unexpected(rc);
    }
  }
  if (int rc = posix_spawn_file_actions_adddup2(actions.get(), status_write, kKeeperStatusFd);
      rc != 0) {
    return std::unexpected(rc);
  }
  if (int rc = posix_spawn_file_actions_adddup2(actions.get(), report_write, kKeeperReportFd);
      rc != 0) {
    return std::unexpected(rc);
  }
  // Nothing else of this process reaches the keeper (pipes of other children, sockets).
  posix_spawn_file_actions_addclosefrom_np(actions.get(), kKeeperReportFd + 1);

  // Every signal blocked from the keeper's first instruction: the keeper takes them in its loop
  // once it is ready, and a `kill 0` of the program cannot end it.
  Attributes attributes;
  sigset_t all;
  sigfillset(&all);
  // Every signal at its default, those this process ignores included: not the program's business.
  // Set here, one call a signal, rather than by the keeper after the C library's child has read
  // each one first (a system call is dear in a virtual machine).
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  // A session of its own, which everything the program starts shares unless it makes one itself:
  // what is left of the tree after the keeper was killed is found by it.
  posix_spawnattr_setflags(attributes.get(),
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setsigmask(attributes.get(), &all);
  posix_spawnattr_setsigdefault(attributes.get(), &defaults);

  std::vector<std::string> arguments = keeper_arguments(program, launch);
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (auto& argument : arguments) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (int rc = posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(),
                           launch.envp);
      rc != 0) {
    return std::unexpected(rc);
  }
  return pid;
}

}  // namespace

std::expected<StartedKeeper, SpawnError> start_keeper(const KeeperLaunch& launch, PipeEnds status,
                                                      PipeEnds report) {
  UniqueFd& status_read = status.read;
  UniqueFd& status_write = status.write;
  const std::filesystem::path program = keeper_program();
  if (program.empty()) {
    return std::unexpected(keeper_error(ENOENT, "no keeper program is set"));
  }
  auto spawned = spawn_keeper(program, launch, status_write.get(), report.write.get());
  if (!spawned) {
    return std::unexpected(keeper_error(
        spawned.error(), "the keeper program " + program.native() + " couldn't start: " +
                             std::system_category().message(spawned.error())));
  }
  const pid_t pid = *spawned;
  status_write.reset();
  report.write.reset();
  // Nothing comes before the end of the pipe when the program has started: the last copy of the
  // writing end closes with its exec.
  int error = 0;
  ssize_t got = 0;
  do {
    got = read(status_read.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  if (got == 0) {
    StartedKeeper started{pid, std::move(report.read), 0};
    // Written before the status pipe ended.
    pid_t program_pid = 0;
    if (read(started.report.get(), &program_pid, sizeof program_pid) ==
        static_cast<ssize_t>(sizeof program_pid)) {
      started.program = program_pid;
    }
    fcntl(started.report.get(), F_SETFL, O_NONBLOCK);
    return started;
  }
  if (got != static_cast<ssize_t>(sizeof error)) {
    error = got < 0 ? errno : EIO;
  }
  // A keeper that reported a failure is ending anyway; asked to end, any other one ends what it
  // may have started first.
  kill(pid, kKeeperEndSignal);
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
  }
  return std::unexpected(SpawnError{error, std::system_category().message(error)});
}

}  // namespace detail
}  // namespace nrv
