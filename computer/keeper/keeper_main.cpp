// nrv-keeper: the keeper program (keeper.hpp says what it does and how it is started). It uses
// the C library only and is linked statically, so its start costs an exec and little more.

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

#include "keeper_protocol.hpp"

extern char** environ;

namespace nrv::detail {
namespace {

// System calls only, no allocation and no lock: the program's process runs on the keeper's
// memory between the vfork and its exec.

// Above every process id the system hands out (PID_MAX_LIMIT of 64-bit systems).
constexpr pid_t kPidLimit = 4 * 1024 * 1024;

void report(int status_fd, int error) {
  ssize_t written = 0;
  do {
    written = write(status_fd, &error, sizeof error);
  } while (written < 0 && errno == EINTR);
}

// Tells the owner, last thing, that the keeper ends in order (keeper_protocol.hpp).
void report_end() {
  const char end = kKeeperEndReport;
  ssize_t written = 0;
  do {
    written = write(kKeeperReportFd, &end, 1);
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

// What the command line gives (keeper_protocol.hpp); pointers into it.
struct KeeperLaunch {
  pid_t owner = 0;
  const char* cwd = nullptr;  // the program's working folder; none: the keeper's
  // The paths to try in turn, the PATH search of posix_spawnp done by the owner.
  char* const* candidates = nullptr;
  int candidate_count = 0;
  char* const* argv = nullptr;  // the program's, its name first; ends with a null pointer
};

// A decimal number of at most `limit`; -1 for anything else.
long number_in(const char* text, long limit) {
  long value = 0;
  if (*text == '\0') {
    return -1;
  }
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') {
      return -1;
    }
    value = value * 10 + (*c - '0');
    if (value > limit) {
      return -1;
    }
  }
  return value;
}

// The command line, read by position only: an argument of the program is never taken for one
// of the keeper's. False when it is not one that an owner makes.
bool read_command_line(int argc, char** argv, KeeperLaunch& launch) {
  int at = 1;
  if (argc - at < 2) {
    return false;
  }
  const long owner = number_in(argv[at++], kPidLimit);
  const long has_cwd = number_in(argv[at++], 1);
  if (owner <= 0 || has_cwd < 0 || argc - at < has_cwd + 1) {
    return false;
  }
  launch.owner = static_cast<pid_t>(owner);
  if (has_cwd == 1) {
    launch.cwd = argv[at++];
  }
  const long count = number_in(argv[at++], argc);
  // At least one candidate, and the program's name after them.
  if (count < 1 || argc - at < count + 1) {
    return false;
  }
  launch.candidates = argv + at;
  launch.candidate_count = static_cast<int>(count);
  launch.argv = argv + at + count;
  return true;
}

// In the program's process: clean signals, then each candidate path in turn, as posix_spawnp
// searches (a denied candidate is remembered, a missing one skipped, any other error final).
[[noreturn]] void exec_program(const KeeperLaunch& launch, int status_fd) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  int error = ENOENT;
  bool denied = false;
  for (int i = 0; i < launch.candidate_count; ++i) {
    execve(launch.candidates[i], launch.argv, environ);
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

// Started as keeper.hpp says: the program's streams on 0, 1 and 2, the status pipe on
// kKeeperStatusFd, nothing else open, every signal blocked, the leader of a new process group.
[[noreturn]] void keeper_main(const KeeperLaunch& launch, int status_fd) {
  // Every signal waits for the loop below: one sent to the whole group (a command's `kill 0`)
  // must not end the keeper and orphan what it keeps. Signals the owner ignored are not the
  // program's business either.
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    sigaction(sig, &fallback, nullptr);  // refused for SIGKILL, SIGSTOP and the C library's own
  }
  const pid_t owner = launch.owner;
  // SIGHUP once the thread that started the keeper ends: the owner is gone if the keeper's parent
  // is no longer the owner (another thread of a living owner takes over as parent).
  prctl(PR_SET_PDEATHSIG, SIGHUP);
  if (getppid() != owner) {
    _exit(127);
  }
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    fail(status_fd, errno);
  }
  if (launch.cwd != nullptr && chdir(launch.cwd) != 0) {
    fail(status_fd, errno);
  }

  // vfork, not fork: the child borrows the keeper's memory only until its exec or its _exit,
  // and makes nothing but system calls; the keeper waits meanwhile, and no handler of its can
  // run in the child (every disposition here is the default).
  ProgramEnd program;
  const pid_t started = vfork();
  if (started == 0) {
    exec_program(launch, status_fd);
  }
  if (started < 0) {
    fail(status_fd, errno);
  }
  program.pid = started;
  // Before the status pipe ends: the owner reads it once it has seen that end.
  ssize_t written = 0;
  do {
    written = write(kKeeperReportFd, &started, sizeof started);
  } while (written < 0 && errno == EINTR);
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
        report_end();
        end_as(program);  // what the program left running stays alone
      }
    } else if ((sig == kKeeperEndSignal && info.si_pid == owner) ||
               (sig == SIGHUP && getppid() != owner)) {
      end_everything_below(program);
      report_end();
      end_as(program);
    }
  }
}

}  // namespace
}  // namespace nrv::detail

int main(int argc, char** argv) {
  using namespace nrv::detail;
  // First of all: a process of the same user (the program's own) can neither trace the keeper
  // nor reach its memory or descriptors through /proc, and so can neither hold it stopped nor
  // forge its report. Only a kill or a stop signal reach it, and its owner answers those.
  prctl(PR_SET_DUMPABLE, 0);
  // The status pipe must close with the program's exec: its end, with nothing read, is how the
  // owner learns that the program started; the report pipe is the keeper's alone. Without them
  // this is no keeper's start.
  if (fcntl(kKeeperStatusFd, F_SETFD, FD_CLOEXEC) != 0 ||
      fcntl(kKeeperReportFd, F_SETFD, FD_CLOEXEC) != 0) {
    return 127;
  }
  KeeperLaunch launch;
  if (!read_command_line(argc, argv, launch)) {
    fail(kKeeperStatusFd, EINVAL);
  }
  keeper_main(launch, kKeeperStatusFd);
}
