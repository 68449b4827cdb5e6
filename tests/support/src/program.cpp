#include "nrv/test/program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "nrv/base/product.hpp"
#include "nrv/test/wait.hpp"

extern char** environ;

namespace nrv::test {

Environment own_user_folders(const std::filesystem::path& home) {
  std::filesystem::create_directories(home / "runtime");
  std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
  return {
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"XDG_DATA_HOME", (home / "data").string()},
      {"XDG_STATE_HOME", (home / "state").string()},
      {"XDG_CACHE_HOME", (home / "cache").string()},
      {"XDG_RUNTIME_DIR", (home / "runtime").string()},
  };
}

std::filesystem::path program_log(const std::filesystem::path& home) {
  return home / "state" / std::string(kIdentifier) / "logs" / (std::string(kProductName) + ".log");
}

namespace {

// This process's environment without what `launch` sets or unsets, then what it sets.
std::vector<std::string> environment_of(const Launch& launch) {
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string variable = *entry;
    const std::string name = variable.substr(0, variable.find('='));
    const bool set = std::any_of(launch.environment.begin(), launch.environment.end(),
                                 [&](const auto& own) { return own.first == name; });
    const bool unset =
        std::find(launch.unset.begin(), launch.unset.end(), name) != launch.unset.end();
    if (!set && !unset) {
      variables.push_back(variable);
    }
  }
  for (const auto& [name, value] : launch.environment) {
    variables.push_back(name + "=" + value);
  }
  return variables;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) {
    out.push_back(text.data());
  }
  out.push_back(nullptr);
  return out;
}

// A wait status as waitpid gives it, from what waitid says of an ended child.
int wait_status_of(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return (info.si_status & 0xff) << 8;
    case CLD_DUMPED:
      return (info.si_status & 0x7f) | 0x80;
    default:
      return info.si_status & 0x7f;
  }
}

}  // namespace

Program::Program(Launch launch) : own_group_(launch.own_group), end_wait_(launch.end_wait) {
  if (launch.arguments.empty()) {
    return;
  }
  std::vector<std::string> variables = environment_of(launch);
  std::vector<char*> argv = pointers_to(launch.arguments);
  std::vector<char*> envp = pointers_to(variables);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  if (!launch.folder.empty()) {
    ::posix_spawn_file_actions_addchdir_np(&actions, launch.folder.c_str());
  }
  if (!launch.output.empty()) {
    ::posix_spawn_file_actions_addopen(&actions, 1, launch.output.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  if (own_group_) {
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    ::posix_spawnattr_setpgroup(&attributes, 0);
  }
  if (::posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) {
    pid_ = -1;
  }
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
}

Program::~Program() { end(); }

// An ended program is seen, not reaped, until end(): while it waits to be reaped its process id,
// which is its group's id too, cannot be handed to another process, so a group signal from end()
// never reaches someone else's group (ids come round again within minutes on a busy machine).
bool Program::running() {
  if (pid_ <= 0 || status_) {
    return false;
  }
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return false;
  }
  if (info.si_pid != pid_) {
    return true;
  }
  status_ = wait_status_of(info);
  return false;
}

std::optional<int> Program::wait_status(std::chrono::milliseconds limit) {
  if (pid_ > 0 && !status_) {
    wait_until(limit, [&] { return !running(); });
  }
  return status_;
}

void Program::kill_now() {
  if (pid_ <= 0 || status_) {
    return;
  }
  ::kill(own_group_ ? -pid_ : pid_, SIGKILL);
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0 &&
      info.si_pid == pid_) {
    status_ = wait_status_of(info);
  }
}

void Program::end() {
  if (pid_ <= 0) {
    return;
  }
  // The group is asked even when its first program has gone: what it started may still run.
  if (own_group_ || !status_) {
    ::kill(own_group_ ? -pid_ : pid_, SIGTERM);
  }
  if (!wait_status(end_wait_)) {
    kill_now();
  }
  // From here on the group's id is held by what remains of the group, if anything does.
  int reaped = 0;
  ::waitpid(pid_, &reaped, 0);
  if (own_group_ && !wait_until(end_wait_, [&] { return ::kill(-pid_, 0) != 0; })) {
    ::kill(-pid_, SIGKILL);
  }
  pid_ = -1;
}

std::optional<std::string> output_of(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return std::nullopt;
  }
  std::string out;
  std::array<char, 4096> buffer{};
  while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
    out.append(buffer.data(), n);
  }
  return ::pclose(pipe) == 0 ? std::optional(out) : std::nullopt;
}

}  // namespace nrv::test
