// The owner's own end of what a keeper keeps, for when the keeper cannot do it: the program's
// processes (the same user's) stopped, traced or killed it.
//
// The owner is no subreaper (it would inherit the orphans of everything else it starts), so it
// finds the tree by what the processes carry with them: the keeper's session and process group,
// which every descendant shares unless it makes a session of its own, and the parent links below
// the keeper (complete while the keeper lives, since every orphan is handed to it) and below the
// program. A process that made a session of its own and whose parent ended before the keeper was
// killed carries no link back, and is not found.

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "keeper.hpp"

namespace nrv::detail {
namespace {

struct ProcessStat {
  pid_t pid = 0;
  char state = 0;
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
};

// /proc/<pid>/stat of a process that may end while it is read; nothing once it is gone.
std::optional<ProcessStat> stat_of(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  char text[1024];
  const ssize_t size = read(fd, text, sizeof text - 1);
  close(fd);
  if (size <= 0) {
    return std::nullopt;
  }
  // "<pid> (<name>) <state> <ppid> <pgrp> <session> ...": the name may hold anything, ")"
  // included, but the fields after it are numbers, so its end is the last ")".
  const std::string_view line(text, static_cast<std::size_t>(size));
  const std::size_t close_at = line.rfind(')');
  if (close_at == std::string_view::npos || close_at + 2 >= line.size()) {
    return std::nullopt;
  }
  ProcessStat stat;
  stat.pid = pid;
  stat.state = line[close_at + 2];
  const char* at = line.data() + close_at + 3;
  const char* end = line.data() + line.size();
  for (pid_t* field : {&stat.parent, &stat.group, &stat.session}) {
    while (at < end && *at == ' ') {
      ++at;
    }
    const auto [next, error] = std::from_chars(at, end, *field);
    if (error != std::errc()) {
      return std::nullopt;
    }
    at = next;
  }
  return stat;
}

bool running(const ProcessStat& stat) {
  return stat.state != 'Z' && stat.state != 'X' && stat.state != 'x';
}

std::vector<ProcessStat> every_process() {
  std::vector<ProcessStat> found;
  std::error_code error;
  for (std::filesystem::directory_iterator entry("/proc", error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    pid_t pid = 0;
    const auto [next, parsed] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (parsed != std::errc() || next != name.data() + name.size() || pid <= 0) {
      continue;
    }
    if (auto stat = stat_of(pid)) {
      found.push_back(*stat);
    }
  }
  return found;
}

struct Tree {
  pid_t keeper = 0;
  pid_t program = 0;  // 0 once it can no longer be told from another process with its id

  bool carries_the_mark(const ProcessStat& stat) const {
    return stat.session == keeper || stat.group == keeper || (program > 0 && stat.pid == program);
  }
  bool within(const ProcessStat& stat, const std::set<pid_t>& found) const {
    return carries_the_mark(stat) || stat.parent == keeper || found.contains(stat.parent);
  }
};

// Every process of the tree in this view of the system, found ones' children included.
std::set<pid_t> tree_in(const std::vector<ProcessStat>& processes, const Tree& tree) {
  const pid_t self = getpid();
  std::set<pid_t> found;
  for (bool grew = true; grew;) {
    grew = false;
    for (const ProcessStat& stat : processes) {
      if (stat.pid != self && stat.pid != tree.keeper && stat.pid != 1 &&
          !found.contains(stat.pid) && tree.within(stat, found)) {
        found.insert(stat.pid);
        grew = true;
      }
    }
  }
  return found;
}

}  // namespace

pid_t parent_of_process(pid_t pid) {
  const auto stat = stat_of(pid);
  return stat ? stat->parent : -1;
}

bool process_stopped(pid_t pid) {
  const auto stat = stat_of(pid);
  return stat && (stat->state == 'T' || stat->state == 't');
}

void end_what_the_keeper_kept(pid_t keeper, pid_t program, int program_pidfd) {
  Tree tree{keeper, 0};
  // While its pidfd reaches it, the program's id is its own (unreaped, the id is not reused).
  if (program > 0 && program_pidfd >= 0 &&
      syscall(SYS_pidfd_send_signal, program_pidfd, 0, nullptr, 0) == 0) {
    tree.program = program;
  }
  // Stopped, each through a pidfd opened before it is looked at again, so the signals reach the
  // very processes found, never ones that took over their ids.
  std::map<pid_t, int> held;
  for (bool new_ones = true; new_ones;) {
    new_ones = false;
    const std::vector<ProcessStat> processes = every_process();
    const std::set<pid_t> found = tree_in(processes, tree);
    for (const ProcessStat& stat : processes) {
      if (!found.contains(stat.pid) || held.contains(stat.pid) || !running(stat)) {
        continue;
      }
      const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, stat.pid, 0));
      if (pidfd < 0) {
        continue;
      }
      const auto again = stat_of(stat.pid);
      if (!again || !tree.within(*again, found)) {
        close(pidfd);
        continue;
      }
      syscall(SYS_pidfd_send_signal, pidfd, SIGSTOP, nullptr, 0);
      held.emplace(stat.pid, pidfd);
      new_ones = true;
    }
  }
  for (const auto& [pid, pidfd] : held) {
    syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    close(pidfd);
  }
}

}  // namespace nrv::detail
