// nrv-keeper: the keeper program (keeper.hpp says what it does and how it is started). It makes
// its system calls itself and links nothing (keeper_system.hpp), so its start costs an exec and
// little more.

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstddef>

#include "keeper_protocol.hpp"
#include "keeper_system.hpp"

// What the compiler may call for copies and zeroed structures.
extern "C" {
__attribute__((used)) void* memset(void* to, int value, std::size_t size) {
  auto* at = static_cast<volatile unsigned char*>(to);
  for (std::size_t i = 0; i < size; ++i) {
    at[i] = static_cast<unsigned char>(value);
  }
  return to;
}
__attribute__((used)) void* memcpy(void* to, const void* from, std::size_t size) {
  auto* at = static_cast<volatile unsigned char*>(to);
  const auto* source = static_cast<const unsigned char*>(from);
  for (std::size_t i = 0; i < size; ++i) {
    at[i] = source[i];
  }
  return to;
}
}

namespace nrv::detail {
namespace {

using keeper::call;
using keeper::failed;

// No allocation and no lock: the program's process runs on the keeper's memory between the
// clone and its exec.

// The system calls the keeper makes, each answering as the C library's would, with the error
// returned rather than put in errno (errno needs thread storage this program does not set up).
ssize_t write_some(int fd, const void* bytes, std::size_t size) {
  return call(SYS_write, fd, bytes, size);
}
ssize_t read_some(int fd, void* bytes, std::size_t size) { return call(SYS_read, fd, bytes, size); }
int open_file(const char* path, int flags) {
  return static_cast<int>(call(SYS_openat, AT_FDCWD, path, flags, 0));
}
void close_file(int fd) { call(SYS_close, fd); }
pid_t own_id() { return static_cast<pid_t>(call(SYS_getpid)); }
pid_t parent_id() { return static_cast<pid_t>(call(SYS_getppid)); }
long set_mask(keeper::SignalSet mask) {
  return call(SYS_rt_sigprocmask, SIG_SETMASK, &mask, nullptr, sizeof mask);
}
void default_action(int sig) {
  const keeper::KernelSigaction fallback{};
  call(SYS_rt_sigaction, sig, &fallback, nullptr, sizeof(keeper::SignalSet));
}
[[noreturn]] void exit_now(int code) {
  for (;;) {
    call(SYS_exit_group, code);
  }
}

// Above every process id the system hands out (PID_MAX_LIMIT of 64-bit systems).
constexpr pid_t kPidLimit = 4 * 1024 * 1024;
// The kernel's own ceiling on open files (fs.nr_open).
constexpr long kFilesLimit = 1L << 30;

void report(int status_fd, int error) {
  ssize_t written = 0;
  do {
    written = write_some(status_fd, &error, sizeof error);
  } while (written == -EINTR);
}

// Tells the owner, last thing, that the keeper ends in order (keeper_protocol.hpp).
void report_end() {
  const char end = kKeeperEndReport;
  ssize_t written = 0;
  do {
    written = write_some(kKeeperReportFd, &end, 1);
  } while (written == -EINTR);
}

// A start that failed: the errno for the parent, and an end the parent reaps.
[[noreturn]] void fail(int status_fd, int error) {
  report(status_fd, error);
  exit_now(127);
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
  const int fd = open_file(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  char text[512];
  const ssize_t size = read_some(fd, text, sizeof text);
  close_file(fd);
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
  const int proc = open_file("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) {
    return;
  }
  alignas(dirent64) char buffer[8192];
  for (;;) {
    const ssize_t size = call(SYS_getdents64, proc, buffer, sizeof buffer);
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
  close_file(proc);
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
  const long entries = call(SYS_mmap, nullptr, sizeof(Entry) * kPidLimit, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  const long below = call(SYS_mmap, nullptr, kPidLimit, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (!failed(entries) && !failed(below)) {
    walk.entries = reinterpret_cast<Entry*>(entries);
    walk.below = reinterpret_cast<unsigned char*>(below);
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
  const int pidfd = static_cast<int>(call(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    return;
  }
  if (is_below(walk, self, parent_of(pid))) {
    call(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  }
  close_file(pidfd);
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
  while ((reaped = static_cast<pid_t>(call(SYS_wait4, -1, &status, WNOHANG, nullptr))) > 0) {
    program.note(reaped, status);
  }
}

// Kills everything below the keeper, round after round, until it has no child left: a process
// still running below it would have a living ancestor among its children, since every orphan
// comes to the keeper.
void end_everything_below(ProgramEnd& program) {
  const pid_t self = own_id();
  const Walk walk = map_walk();
  for (;;) {
    kill_below(walk, self);
    int status = 0;
    const auto reaped = static_cast<pid_t>(call(SYS_wait4, -1, &status, 0, nullptr));
    if (reaped < 0) {
      if (reaped == -EINTR) {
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
    exit_now(WEXITSTATUS(program.status));
  }
  const int sig = program.ended && WIFSIGNALED(program.status) ? WTERMSIG(program.status) : SIGKILL;
  const rlimit no_core{0, 0};
  call(SYS_prlimit64, 0, RLIMIT_CORE, &no_core, nullptr);
  call(SYS_prctl, PR_SET_DUMPABLE, 0);
  default_action(sig);
  call(SYS_kill, own_id(), sig);
  const keeper::SignalSet only = keeper::signal_bit(sig);
  call(SYS_rt_sigprocmask, SIG_UNBLOCK, &only, nullptr, sizeof only);
  exit_now(128 + sig);
}

// What the command line gives (keeper_protocol.hpp); pointers into it.
struct KeeperLaunch {
  pid_t owner = 0;
  long files = -1;            // the program's soft limit of open files; -1: the keeper's own
  const char* cwd = nullptr;  // the program's working folder; none: the keeper's
  // The paths to try in turn, the PATH search of posix_spawnp done by the owner.
  char* const* candidates = nullptr;
  int candidate_count = 0;
  char* const* argv = nullptr;  // the program's, its name first; ends with a null pointer
  char* const* envp = nullptr;  // the keeper's own, which the program gets
  int status_fd = kKeeperStatusFd;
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
  if (argc - at < 2) {
    return false;
  }
  const char* files_text = argv[at++];
  const bool own_files = files_text[0] == '-' && files_text[1] == '\0';
  const long files = own_files ? -1 : number_in(files_text, kFilesLimit);
  const long has_cwd = number_in(argv[at++], 1);
  if (owner <= 0 || (!own_files && files < 0) || has_cwd < 0 || argc - at < has_cwd + 1) {
    return false;
  }
  launch.owner = static_cast<pid_t>(owner);
  launch.files = files;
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
[[noreturn]] void exec_program(const KeeperLaunch& launch) {
  const int status_fd = launch.status_fd;
  if (launch.files >= 0) {
    // The soft limit only; the hard one stays as it is.
    unsigned long limits[2] = {0, 0};  // struct rlimit: soft, hard
    if (const long rc = call(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, limits); rc != 0) {
      fail(status_fd, static_cast<int>(-rc));
    }
    limits[0] = static_cast<unsigned long>(launch.files);
    if (const long rc = call(SYS_prlimit64, 0, RLIMIT_NOFILE, limits, nullptr); rc != 0) {
      fail(status_fd, static_cast<int>(-rc));
    }
  }
  set_mask(0);
  int error = ENOENT;
  bool denied = false;
  for (int i = 0; i < launch.candidate_count; ++i) {
    error = static_cast<int>(-call(SYS_execve, launch.candidates[i], launch.argv, launch.envp));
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

// The program's process, on the keeper's stack and memory until its exec.
[[noreturn]] void program_process(void* launch) {
  exec_program(*static_cast<const KeeperLaunch*>(launch));
}

// Whether the signal taken is its owner's end. A sender of the same user may queue a signal with
// the sender it likes (rt_sigqueueinfo), but only with a code of its own below zero: the kernel
// alone writes SI_USER, and with it the true sender of a kill or a pidfd_send_signal without
// information, which is how the owner asks.
bool end_from(const siginfo_t& info, pid_t owner) {
  return info.si_signo == kKeeperEndSignal && info.si_code == SI_USER && info.si_pid == owner;
}

// Started as keeper.hpp says: the program's streams on 0, 1 and 2, the status pipe on
// kKeeperStatusFd, nothing else open, every signal blocked and (but two) at its default, the
// leader of a new session and process group.
[[noreturn]] void keeper_main(const KeeperLaunch& launch) {
  const int status_fd = launch.status_fd;
  // Every signal waits for the loop below: one sent to the whole group (a command's `kill 0`)
  // must not end the keeper and orphan what it keeps. The owner's start set every disposition to
  // its default, but for the two signals the C library keeps for itself, which its posix_spawn
  // leaves ignored: not the program's business either.
  set_mask(keeper::kEverySignal);
  default_action(keeper::kLibraryCancelSignal);
  default_action(keeper::kLibrarySetIdSignal);
  const pid_t owner = launch.owner;
  // SIGHUP once the thread that started the keeper ends: the owner is gone if the keeper's parent
  // is no longer the owner (another thread of a living owner takes over as parent).
  call(SYS_prctl, PR_SET_PDEATHSIG, SIGHUP);
  if (parent_id() != owner) {
    exit_now(127);
  }
  if (const long rc = call(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1); rc != 0) {
    fail(status_fd, static_cast<int>(-rc));
  }
  if (launch.cwd != nullptr) {
    if (const long rc = call(SYS_chdir, launch.cwd); rc != 0) {
      fail(status_fd, static_cast<int>(-rc));
    }
  }

  // As vfork: the child borrows the keeper's memory and its stack, below the keeper's frame, only
  // until its exec or its exit, and makes nothing but system calls; the keeper waits meanwhile,
  // and no handler of its can run in the child (every disposition here is the default).
  ProgramEnd program;
  const long started = keeper::clone_running(CLONE_VM | CLONE_VFORK | SIGCHLD, &program_process,
                                             const_cast<KeeperLaunch*>(&launch));
  if (started < 0) {
    fail(status_fd, static_cast<int>(-started));
  }
  program.pid = static_cast<pid_t>(started);
  // Before the status pipe ends: the owner reads it once it has seen that end.
  ssize_t written = 0;
  do {
    written = write_some(kKeeperReportFd, &program.pid, sizeof program.pid);
  } while (written == -EINTR);
  // The streams are the program's alone from now on: they end when it and what it started close
  // them, as without a keeper. Closed with the status pipe in one call: the keeper writes to none
  // of them, and what it opens later may take their numbers.
  static_assert(kKeeperStatusFd == 3 && kKeeperReportFd > kKeeperStatusFd);
  if (call(SYS_close_range, 0, kKeeperStatusFd, 0) != 0) {
    for (int fd = 0; fd <= kKeeperStatusFd; ++fd) {
      close_file(fd);
    }
  }

  const keeper::SignalSet waited = keeper::signal_bit(SIGCHLD) |
                                   keeper::signal_bit(kKeeperEndSignal) |
                                   keeper::signal_bit(SIGHUP);
  for (;;) {
    siginfo_t info{};
    const int sig = static_cast<int>(
        call(SYS_rt_sigtimedwait, &waited, &info, nullptr, sizeof(keeper::SignalSet)));
    if (sig == SIGCHLD) {
      reap_ended(program);
      if (program.ended) {
        report_end();
        end_as(program);  // what the program left running stays alone
      }
    } else if (end_from(info, owner) || (sig == SIGHUP && parent_id() != owner)) {
      end_everything_below(program);
      report_end();
      end_as(program);
    }
  }
}

}  // namespace
}  // namespace nrv::detail

// Where _start hands over, with the stack the system started the program with: argc, then the
// arguments and the environment, each list ending with a null pointer.
extern "C" [[noreturn]] __attribute__((used)) void keeper_start(long* stack) {
  using namespace nrv::detail;
  // First of all: a process of the same user (the program's own) can neither trace the keeper
  // nor reach its memory or descriptors through /proc, and so can neither hold it stopped nor
  // forge its report. Only a kill or a stop signal reach it, and its owner answers those.
  call(SYS_prctl, PR_SET_DUMPABLE, 0);
  // The status pipe must close with the program's exec: its end, with nothing read, is how the
  // owner learns that the program started; the report pipe is the keeper's alone. Without them
  // this is no keeper's start.
  if (call(SYS_fcntl, kKeeperStatusFd, F_SETFD, FD_CLOEXEC) != 0 ||
      call(SYS_fcntl, kKeeperReportFd, F_SETFD, FD_CLOEXEC) != 0) {
    exit_now(127);
  }
  const int argc = static_cast<int>(stack[0]);
  char** argv = reinterpret_cast<char**>(stack + 1);
  KeeperLaunch launch;
  launch.envp = argv + argc + 1;
  if (!read_command_line(argc, argv, launch)) {
    fail(kKeeperStatusFd, EINVAL);
  }
  keeper_main(launch);
}

// The program's entry: the stack as the system left it, aligned for the call.
#if defined(__x86_64__)
__asm__(
    ".text\n"
    ".global _start\n"
    "_start:\n"
    "  xor %ebp, %ebp\n"
    "  mov %rsp, %rdi\n"
    "  and $-16, %rsp\n"
    "  call keeper_start\n"
    "  hlt\n");
#elif defined(__aarch64__)
__asm__(
    ".text\n"
    ".global _start\n"
    "_start:\n"
    "  mov x29, xzr\n"
    "  mov x30, xzr\n"
    "  mov x0, sp\n"
    "  and x1, x0, #-16\n"
    "  mov sp, x1\n"
    "  bl keeper_start\n"
    "  brk #0\n");
#endif
