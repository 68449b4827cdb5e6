#include "keeper.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace nrv::detail {
namespace {

// Everything in this namespace runs in the forked keeper, so it makes system calls only: no
// allocation, no lock, no C++ library call that might take one.

// Above every process id the system hands out (PID_MAX_LIMIT of 64-bit systems).
constexpr pid_t kPidLimit = 4 * 1024 * 1024;

void report(int status_fd, int error) {
  ssize_t written = 0;
  do {
    written = write(status_fd, &error, sizeof error);
  } while (written < 0 && errno == EINTR);
}

// A start that failed: the errno for the parent, and an end the parent reaps.
[[noreturn]] void fail(int status_fd, int error) {
  report(status_fd, error);
  _exit(127);
}

// "/proc/<pid>/stat" into `out` (room for 32).
void stat_path(char* out, pid_t pid) {
  char digits[12];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + pid % 10);
    pid /= 10;
  } while (pid > 0);
  const char head[] = "/proc/";
  const char tail[] = "/stat";
  char* at = out;
  for (const char* c = head; *c != '\0'; ++c) {
    *at++ = *c;
  }
  while (count > 0) {
    *at++ = digits[--count];
  }
  for (const char* c = tail; *c != '\0'; ++c) {
    *at++ = *c;
  }
  *at = '\0';
}

// The parent's id in /proc/<pid>/stat; -1 when the process is gone.
pid_t parent_of(pid_t pid) {
  char path[32];
  stat_path(path, pid);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  char text[512];
  const ssize_t size = read(fd, text, sizeof text);
  close(fd);
  // "<pid> (<name>) <state> <ppid> ...": the name may hold anything, ")" included, but the
  // fields after it are numbers, so its end is the last ")" read.
  ssize_t at = size - 1;
  while (at >= 0 && text[at] != ')') {
    --at;
  }
  if (at < 0) {
    return -1;
  }
  at += 4;  // past ") S "
  pid_t parent = 0;
  bool digits = false;
  for (; at < size && text[at] >= '0' && text[at] <= '9'; ++at) {
    parent = parent * 10 + (text[at] - '0');
    digits = true;
  }
  return digits ? parent : -1;
}

// A /proc entry's name as a process id; 0 for anything else.
pid_t pid_named(const char* name) {
  pid_t pid = 0;
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9' || pid >= kPidLimit) {
      return 0;
    }
    pid = pid * 10 + (*c - '0');
  }
  return pid < kPidLimit ? pid : 0;
}

// Calls `visit(pid)` for every process of the system.
template <class Visit>
void for_each_process(Visit visit) {
  const int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) {
    return;
  }
  alignas(dirent64) char buffer[8192];
  for (;;) {
    const ssize_t size = getdents64(proc, buffer, sizeof buffer);
    if (size <= 0) {
      break;
    }
    for (ssize_t offset = 0; offset < size;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
      offset += entry->d_reclen;
      if (const pid_t pid = pid_named(entry->d_name); pid > 0) {
        visit(pid);
      }
    }
  }
  close(proc);
}

struct Entry {
  pid_t pid;
  pid_t parent;
};

// The tables of the walk, mapped at the first kill: a command that ends by itself costs nothing.
// Pages are touched only as far as the system's process count and ids reach.
struct Walk {
  Entry* entries = nullptr;        // every process with its parent, kPidLimit at most
  unsigned char* below = nullptr;  // by process id: found below the keeper in this round
};

Walk map_walk() {
  Walk walk;
  void* entries = mmap(nullptr, sizeof(Entry) * kPidLimit, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  void* below = mmap(nullptr, kPidLimit, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (entries != MAP_FAILED && below != MAP_FAILED) {
    walk.entries = static_cast<Entry*>(entries);
    walk.below = static_cast<unsigned char*>(below);
  }
  return walk;
}

bool is_below(const Walk& walk, pid_t self, pid_t parent) {
  return parent == self ||
         (walk.below != nullptr && parent > 0 && parent < kPidLimit && walk.below[parent] != 0);
}

// SIGKILL through a pidfd opened before the parent is read again: the signal reaches the very
// process that was checked, never one that took over its id once it was reaped.
void kill_if_below(const Walk& walk, pid_t self, pid_t pid) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    return;
  }
  if (is_below(walk, self, parent_of(pid))) {
    syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  }
  close(pidfd);
}

// One round: every process below the keeper, found by walking /proc by parent, gets SIGKILL.
// Without the tables (no memory for them), the keeper's own children only: the children of
// those it kills are handed to it and met in the next round.
void kill_below(const Walk& walk, pid_t self) {
  if (walk.entries == nullptr) {
    for_each_process([&](pid_t pid) {
      if (parent_of(pid) == self) {
        kill_if_below(walk, self, pid);
      }
    });
    return;
  }
  std::size_t count = 0;
  for_each_process([&](pid_t pid) {
    const pid_t parent = parent_of(pid);
    if (parent >= 0 && count < static_cast<std::size_t>(kPidLimit)) {
      walk.entries[count++] = Entry{pid, parent};
    }
  });
  // Parents mostly come before their children in the listing, so one pass nearly always marks
  // the whole tree; ids that wrapped around take a pass more.
  for (bool grew = true; grew;) {
    grew = false;
    for (std::size_t i = 0; i < count; ++i) {
      const Entry& entry = walk.entries[i];
      if (walk.below[entry.pid] == 0 && is_below(walk, self, entry.parent)) {
        walk.below[entry.pid] = 1;
        grew = true;
      }
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (walk.below[walk.entries[i].pid] != 0) {
      kill_if_below(walk, self, walk.entries[i].pid);
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    walk.below[walk.entries[i].pid] = 0;
  }
}

// How the program ended, once it has.
struct ProgramEnd {
  pid_t pid = 0;
  bool ended = false;
  int status = 0;

  void note(pid_t reaped, int reaped_status) {
    if (reaped == pid) {
      ended = true;
      status = reaped_status;
    }
  }
};

// Reaps every child that has ended: the program, and orphans handed to the keeper.
void reap_ended(ProgramEnd& program) {
  int status = 0;
  pid_t reaped = 0;
  while ((reaped = waitpid(-1, &status, WNOHANG)) > 0) {
    program.note(reaped, status);
  }
}

// Kills everything below the keeper, round after round, until it has no child left: a process
// still running below it would have a living ancestor among its children, since every orphan
// comes to the keeper.
void end_everything_below(ProgramEnd& program) {
  const pid_t self = getpid();
  const Walk walk = map_walk();
  for (;;) {
    kill_below(walk, self);
    int status = 0;
    const pid_t reaped = waitpid(-1, &status, 0);
    if (reaped < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;  // ECHILD: nothing is left
    }
    program.note(reaped, status);
    reap_ended(program);
  }
}

// Ends the keeper the way the program ended: its exit code, or the same signal (without a core
// file of the keeper's own).
[[noreturn]] void end_as(const ProgramEnd& program) {
  if (program.ended && WIFEXITED(program.status)) {
    _exit(WEXITSTATUS(program.status));
  }
  const int sig = program.ended && WIFSIGNALED(program.status) ? WTERMSIG(program.status) : SIGKILL;
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  prctl(PR_SET_DUMPABLE, 0);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigaction(sig, &fallback, nullptr);
  kill(getpid(), sig);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  _exit(128 + sig);
}

// In the program's process: clean signals, then each candidate path in turn, as posix_spawnp
// searches (a denied candidate is remembered, a missing one skipped, any other error final).
[[noreturn]] void exec_program(const KeeperLaunch& launch, int status_fd) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  int error = ENOENT;
  bool denied = false;
  for (const char* const* candidate = launch.candidates; *candidate != nullptr; ++candidate) {
    execve(*candidate, launch.argv, launch.envp);
    error = errno;
    switch (error) {
      case EACCES:
        denied = true;
        break;
      case ENOENT:
      case ESTALE:
      case ENOTDIR:
      case ENODEV:
      case ETIMEDOUT:
        break;
      default:
        fail(status_fd, error);
    }
  }
  fail(status_fd, denied ? EACCES : error);
}

// Puts one standard stream of the program in place.
bool place_stream(int target, const KeeperStream& stream) {
  if (stream.fd >= 0) {
    return dup2(stream.fd, target) == target;
  }
  const int null = open("/dev/null", stream.null_flags);
  if (null < 0) {
    return false;
  }
  if (null == target) {
    return true;
  }
  const bool placed = dup2(null, target) == target;
  close(null);
  return placed;
}

[[noreturn]] void keeper_main(const KeeperLaunch& launch, pid_t owner, int status_fd) {
  // Every signal waits for the loop below: one sent to the whole group (a command's `kill 0`)
  // must not end the keeper and orphan what it keeps. This process's handlers mean nothing here.
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    sigaction(sig, &fallback, nullptr);  // refused for SIGKILL, SIGSTOP and the C library's own
  }
  setpgid(0, 0);
  // SIGHUP once the thread that forked the keeper ends: the owner is gone if the keeper's parent
  // is no longer the owner (another thread of a living owner takes over as parent).
  prctl(PR_SET_PDEATHSIG, SIGHUP);
  if (getppid() != owner) {
    _exit(127);
  }
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    fail(status_fd, errno);
  }
  prctl(PR_SET_NAME, "nrv-keeper");

  for (int target = 0; target < 3; ++target) {
    if (!place_stream(target, launch.streams[static_cast<std::size_t>(target)])) {
      fail(status_fd, errno);
    }
  }
  // Nothing else of this process stays open in the keeper (pipes of other children, sockets).
  const auto status = static_cast<unsigned>(status_fd);
  if (status > 3) {
    close_range(3, status - 1, 0);
  }
  close_range(status + 1, ~0U, 0);
  if (launch.cwd != nullptr && chdir(launch.cwd) != 0) {
    fail(status_fd, errno);
  }

  // vfork, not a second fork: a fork would copy the page tables of the owner's whole memory a
  // second time and tear them down again at the exec, which in a large application made each
  // start cost tens of milliseconds. The child borrows this process's memory only until its exec
  // or its _exit, and makes nothing but system calls; the keeper waits meanwhile, and no handler
  // of its can run in the child (every disposition here is the default).
  ProgramEnd program;
  const pid_t started = vfork();
  if (started == 0) {
    exec_program(launch, status_fd);
  }
  if (started < 0) {
    fail(status_fd, errno);
  }
  program.pid = started;
  close(status_fd);
  // The streams are the program's alone from now on: they end when it and what it started close
  // them, as without a keeper.
  const int null = open("/dev/null", O_RDWR);
  for (int target = 0; target < 3; ++target) {
    if (null >= 0) {
      dup2(null, target);
    } else {
      close(target);
    }
  }
  if (null > 2) {
    close(null);
  }

  sigset_t waited;
  sigemptyset(&waited);
  sigaddset(&waited, SIGCHLD);
  sigaddset(&waited, kKeeperEndSignal);
  sigaddset(&waited, SIGHUP);
  for (;;) {
    siginfo_t info{};
    const int sig = sigwaitinfo(&waited, &info);
    if (sig == SIGCHLD) {
      reap_ended(program);
      if (program.ended) {
        end_as(program);  // what the program left running stays alone
      }
    } else if ((sig == kKeeperEndSignal && info.si_pid == owner) ||
               (sig == SIGHUP && getppid() != owner)) {
      end_everything_below(program);
      end_as(program);
    }
  }
}

}  // namespace

std::expected<pid_t, int> start_keeper(const KeeperLaunch& launch, UniqueFd status_read,
                                       UniqueFd status_write) {
  const pid_t owner = getpid();
  // _Fork, not fork: no fork handlers of the libraries in this process run; the keeper touches
  // nothing of theirs.
  const pid_t pid = _Fork();
  if (pid < 0) {
    return std::unexpected(errno);
  }
  if (pid == 0) {
    keeper_main(launch, owner, status_write.get());
  }
  status_write.reset();
  // Nothing comes before the end of the pipe when the program has started: the last copy of the
  // writing end closes with its exec.
  int error = 0;
  ssize_t got = 0;
  do {
    got = read(status_read.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  if (got == 0) {
    return pid;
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
  return std::unexpected(error);
}

}  // namespace nrv::detail
