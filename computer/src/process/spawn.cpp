#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <system_error>
#include <tuple>

#include "keeper.hpp"
#include "nrv/base/open_files.hpp"
#include "nrv/computer/process.hpp"
#include "spawn_attributes.hpp"
#include "tracked_child.hpp"

extern char** environ;

namespace nrv {
namespace {

using detail::Attributes;
using detail::FileActions;

std::string error_text(int code) { return std::system_category().message(code); }

SpawnError spawn_error(int code) { return SpawnError{code, error_text(code)}; }

// Our ends of pipes must not sit on 0, 1 or 2 (when this process runs with a standard stream
// closed), or the child's dup2 onto those numbers would clash with them.
int above_standard_streams(int fd) {
  if (fd > STDERR_FILENO) {
    return fd;
  }
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int saved = errno;
  close(fd);
  errno = saved;
  return moved;
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return std::unexpected(errno);
  }
  Pipe pipe{UniqueFd(above_standard_streams(fds[0])), UniqueFd(above_standard_streams(fds[1]))};
  if (!pipe.read || !pipe.write) {
    return std::unexpected(errno);
  }
  return pipe;
}

bool starts_with_any(std::string_view name, const std::vector<std::string>& prefixes) {
  for (const auto& prefix : prefixes) {
    if (name.starts_with(prefix)) {
      return true;
    }
  }
  return false;
}

int null_flags(int target) { return target == STDIN_FILENO ? O_RDONLY : O_WRONLY; }

// Makes the pipe of one standard stream when it is piped, keeping our end in `ours`; the child's
// end stays in `pipe`.
int make_stream_pipe(int target, Stdio mode, UniqueFd& ours, std::optional<Pipe>& pipe) {
  if (mode == Stdio::Null) {
    return 0;
  }
  auto made = make_pipe();
  if (!made) {
    return made.error();
  }
  pipe = std::move(*made);
  ours = std::move(target == STDIN_FILENO ? pipe->write : pipe->read);
  return 0;
}

// The child's end of a stream's pipe; -1 for the null device.
int child_end(const std::optional<Pipe>& pipe) {
  if (!pipe) {
    return -1;
  }
  return pipe->read ? pipe->read.get() : pipe->write.get();
}

// The paths posix_spawnp would try for `program`, in order: the program itself when it holds a
// "/", else each entry of this process's PATH ("/bin:/usr/bin" when unset) joined with it, an
// empty entry meaning the working folder.
std::vector<std::string> search_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    return {program};
  }
  const char* path = getenv("PATH");
  const std::string_view entries = path != nullptr ? path : "/bin:/usr/bin";
  std::vector<std::string> candidates;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(entries.find(':', start), entries.size());
    const std::string_view entry = entries.substr(start, end - start);
    candidates.push_back(entry.empty() ? program : std::string(entry) + "/" + program);
    if (end == entries.size()) {
      return candidates;
    }
    start = end + 1;
  }
}

// What the child of start_with_limit needs, made before it runs: it shares this process's memory
// and may only make system calls.
struct LimitedStart {
  const std::array<int, 3>* child_ends = nullptr;
  const char* cwd = nullptr;
  std::vector<std::string>* candidates = nullptr;
  char** argv = nullptr;
  char** env = nullptr;
  rlimit files{};
  int error = 0;  // written by the child when its start fails
};

int run_limited_start(void* data) {
  auto* start = static_cast<LimitedStart*>(data);
  const auto give_up = [&](int code) {
    start->error = code;
    _exit(127);
  };
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  for (int sig = 1; sig < 32; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) {
      sigaction(sig, &plain, nullptr);
    }
  }
  setpgid(0, 0);
  for (int target = STDIN_FILENO; target <= STDERR_FILENO; ++target) {
    const int end = (*start->child_ends)[static_cast<std::size_t>(target)];
    const int source = end >= 0 ? end : open("/dev/null", null_flags(target));
    if (source < 0 || dup2(source, target) < 0) {
      give_up(errno);
    }
  }
  if (start->cwd != nullptr && chdir(start->cwd) != 0) {
    give_up(errno);
  }
  syscall(SYS_close_range, 3U, ~0U, 0U);
  if (setrlimit(RLIMIT_NOFILE, &start->files) != 0) {
    give_up(errno);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // As posix_spawnp searches: a denied candidate is remembered, a missing one skipped.
  int error = ENOENT;
  bool denied = false;
  for (const std::string& candidate : *start->candidates) {
    execve(candidate.c_str(), start->argv, start->env);
    error = errno;
    if (error == EACCES) {
      denied = true;
    } else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV &&
               error != ETIMEDOUT) {
      give_up(error);
    }
  }
  give_up(denied ? EACCES : error);
  return 127;
}

// The program started as start_directly starts it, but with the limit of open files this process
// was started with (this process raised its own, and posix_spawn cannot set a child's): as vfork,
// the child runs on a stack of its own in this process's memory until its exec, and this thread
// waits meanwhile.
std::expected<pid_t, int> start_with_limit(const SpawnOptions& options,
                                           const std::array<int, 3>& child_ends, char** argv,
                                           char** env, const rlimit& files) {
  std::vector<std::string> candidates = search_candidates(options.program);
  const std::string cwd = options.cwd ? options.cwd->native() : std::string();
  LimitedStart start;
  start.child_ends = &child_ends;
  start.cwd = options.cwd ? cwd.c_str() : nullptr;
  start.candidates = &candidates;
  start.argv = argv;
  start.env = env;
  start.files = files;
  constexpr std::size_t kStackSize = 64 * 1024;
  std::vector<char> stack(kStackSize);
  // No handler of ours may run in the child: every signal waits until it has its defaults.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t pid = clone(&run_limited_start, stack.data() + stack.size(),
                          CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  const int clone_error = errno;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) {
    return std::unexpected(clone_error);
  }
  if (start.error != 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(start.error);
  }
  return pid;
}

// The program itself started with posix_spawnp, the leader of a new process group; the errno of
// a failed start.
std::expected<pid_t, int> start_directly(const SpawnOptions& options,
                                         const std::array<int, 3>& child_ends, char** argv,
                                         char** env) {
  FileActions actions;
  for (int target = STDIN_FILENO; target <= STDERR_FILENO; ++target) {
    const int end = child_ends[static_cast<std::size_t>(target)];
    const int rc = end >= 0 ? posix_spawn_file_actions_adddup2(actions.get(), end, target)
                            : posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null",
                                                               null_flags(target), 0);
    if (rc != 0) {
      return std::unexpected(rc);
    }
  }
  if (options.cwd) {
    if (int rc = posix_spawn_file_actions_addchdir_np(actions.get(), options.cwd->c_str());
        rc != 0) {
      return std::unexpected(rc);
    }
  }
  // Nothing of ours leaks into the child: not the pipes of other children started at the same
  // time (which would keep their output open), not sockets.
  posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);

  Attributes attributes;
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig = 1; sig < NSIG && sig < 32; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) {
      sigaddset(&defaults, sig);
    }
  }
  posix_spawnattr_setflags(attributes.get(),
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(attributes.get(), 0);
  posix_spawnattr_setsigmask(attributes.get(), &none);
  posix_spawnattr_setsigdefault(attributes.get(), &defaults);

  pid_t pid = 0;
  if (int rc =
          posix_spawnp(&pid, options.program.c_str(), actions.get(), attributes.get(), argv, env);
      rc != 0) {
    return std::unexpected(rc);
  }
  return pid;
}

// The program started by a keeper (keeper.hpp), which leads the new process group; the errno of
// a failed start, or the keeper program's own failure.
std::expected<detail::StartedKeeper, SpawnError> start_under_keeper(
    const SpawnOptions& options, const std::array<int, 3>& child_ends, char** argv, char** env) {
  detail::KeeperLaunch launch;
  launch.streams = child_ends;
  if (options.cwd) {
    launch.cwd = options.cwd->native();
  }
  launch.candidates = search_candidates(options.program);
  launch.argv = argv;
  launch.envp = env;
  auto status = make_pipe();
  if (!status) {
    return std::unexpected(spawn_error(status.error()));
  }
  auto report = make_pipe();
  if (!report) {
    return std::unexpected(spawn_error(report.error()));
  }
  return detail::start_keeper(launch, {std::move(status->read), std::move(status->write)},
                              {std::move(report->read), std::move(report->write)});
}

// A pidfd of the program the keeper started, when it is still the keeper's child (so the id is
// the program's and no other process's); -1 otherwise.
int program_pidfd(pid_t keeper, pid_t program) {
  if (program <= 0) {
    return -1;
  }
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, program, 0));
  if (fd >= 0 && detail::parent_of_process(program) != keeper) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

namespace detail {

std::vector<std::string> child_environment(const SpawnOptions& options) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (!starts_with_any(text.substr(0, text.find('=')), options.env_remove_prefixes)) {
      entries.emplace_back(text);
    }
  }
  for (const auto& [name, value] : options.env_set) {
    std::erase_if(entries, [&](const std::string& old) {
      return old.size() > name.size() && old.starts_with(name) && old[name.size()] == '=';
    });
    entries.push_back(name + "=" + value);
  }
  return entries;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) {
    pointers.push_back(text.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace detail

using detail::child_environment;
using detail::pointers_to;

bool SpawnError::not_found() const { return code == ENOENT && !keeper; }

Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Child dropped(std::move(*this));
    tracked_ = std::move(other.tracked_);
    second_kill_delay_ = other.second_kill_delay_;
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Child::~Child() {
  if (!tracked_) {
    return;
  }
  // Close our pipe ends first: a child blocked on them sees the end at once.
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  bool hand_over = false;
  {
    std::lock_guard lock(tracked_->mutex);
    if (tracked_->reaped) {
      return;
    }
    auto seen = tracked_->peek_locked();
    if (!seen || !*seen) {
      tracked_->kill_locked();
      tracked_->pending_kills.push_back(detail::TrackedChild::Clock::now() + second_kill_delay_);
      std::sort(tracked_->pending_kills.begin(), tracked_->pending_kills.end());
    }
    if (tracked_->pending_kills.empty() && tracked_->try_reap_locked()) {
      return;
    }
    tracked_->owner_gone = true;
    hand_over = true;
  }
  if (hand_over) {
    detail::Reaper::instance().watch(std::move(tracked_));
  }
}

int Child::pid() const { return tracked_->pid; }
int Child::pidfd() const { return tracked_->pidfd; }

std::expected<std::optional<ExitStatus>, std::string> Child::try_wait() {
  std::lock_guard lock(tracked_->mutex);
  return tracked_->peek_locked();
}

void Child::kill_tree() {
  bool wake = false;
  {
    std::lock_guard lock(tracked_->mutex);
    tracked_->kill_locked();
    wake = tracked_->keeper && tracked_->keeper_watch.end_asked && !tracked_->reaped;
  }
  if (wake) {
    detail::Reaper::instance().watch(tracked_);
  }
}

int Child::program_pidfd() const {
  return tracked_->keeper ? tracked_->keeper_watch.program_pidfd.get() : -1;
}

bool Child::program_ended() const {
  const int fd = program_pidfd();
  if (fd < 0) {
    return false;
  }
  pollfd ended{fd, POLLIN, 0};
  return poll(&ended, 1, 0) == 1 && (ended.revents & POLLIN) != 0;
}

std::chrono::milliseconds Child::keeper_wake_interval() const {
  return tracked_->keeper_watch.wake_interval;
}

void Child::free_held_keeper() {
  {
    std::lock_guard lock(tracked_->mutex);
    if (!tracked_->keeper || tracked_->reaped || tracked_->keeper_watch.end_asked) {
      return;
    }
    auto seen = tracked_->peek_locked();
    if (!seen || *seen || !detail::process_stopped(tracked_->pid)) {
      return;
    }
  }
  // Stopped by the command (no job control reaches the keeper's session): what the program left
  // running holds it, and is ended with the rest of the tree.
  kill_tree();
}

bool Child::keeper_lost() {
  std::lock_guard lock(tracked_->mutex);
  return tracked_->keeper_watch.lost;
}

void Child::kill_tree_later(std::chrono::milliseconds delay) {
  {
    std::lock_guard lock(tracked_->mutex);
    if (tracked_->reaped) {
      return;
    }
    tracked_->pending_kills.push_back(detail::TrackedChild::Clock::now() + delay);
    std::sort(tracked_->pending_kills.begin(), tracked_->pending_kills.end());
  }
  detail::Reaper::instance().watch(tracked_);
}

namespace {

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// A NUL byte would silently cut a C string short: the child would get a different command than
// the one given (and checked). Such a start is refused instead.
bool any_nul(const SpawnOptions& options) {
  if (has_nul(options.program) || (options.cwd && has_nul(options.cwd->native()))) {
    return true;
  }
  for (const auto& arg : options.args) {
    if (has_nul(arg)) {
      return true;
    }
  }
  for (const auto& [name, value] : options.env_set) {
    if (has_nul(name) || has_nul(value)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::expected<Child, SpawnError> spawn_process(const SpawnOptions& options) {
  if (options.program.empty()) {
    return std::unexpected(spawn_error(ENOENT));
  }
  if (any_nul(options)) {
    return std::unexpected(SpawnError{EINVAL, "an argument contains a NUL byte"});
  }
  Child child;
  child.second_kill_delay_ = options.second_kill_delay;
  if (options.die_with_parent && options.keeper) {
    return std::unexpected(SpawnError{EINVAL, "a keeper cannot be asked to die with its parent"});
  }
  if (options.die_with_parent) {
    auto forked = detail::spawn_dying_with_parent(options);
    if (!forked) {
      return std::unexpected(forked.error());
    }
    child.tracked_ = std::make_shared<detail::TrackedChild>(forked->pid, forked->pidfd, false);
    child.stdin_ = std::move(forked->stdin_fd);
    child.stdout_ = std::move(forked->stdout_fd);
    child.stderr_ = std::move(forked->stderr_fd);
    return child;
  }

  std::optional<Pipe> in_pipe;
  std::optional<Pipe> out_pipe;
  std::optional<Pipe> err_pipe;
  if (options.stdin_mode == Stdio::Pipe) {
    // A child that exits before reading all its input must not end this process with SIGPIPE;
    // the failed write is reported as an error instead. Children get the default back.
    static std::once_flag ignore_sigpipe;
    std::call_once(ignore_sigpipe, [] { signal(SIGPIPE, SIG_IGN); });
  }
  const std::array streams{
      std::tuple{STDIN_FILENO, options.stdin_mode, &child.stdin_, &in_pipe},
      std::tuple{STDOUT_FILENO, options.stdout_mode, &child.stdout_, &out_pipe},
      std::tuple{STDERR_FILENO, options.stderr_mode, &child.stderr_, &err_pipe}};
  for (const auto& [target, mode, ours, pipe] : streams) {
    if (int rc = make_stream_pipe(target, mode, *ours, *pipe); rc != 0) {
      return std::unexpected(spawn_error(rc));
    }
  }

  std::vector<std::string> argv_texts;
  argv_texts.reserve(options.args.size() + 1);
  argv_texts.push_back(options.program);
  argv_texts.insert(argv_texts.end(), options.args.begin(), options.args.end());
  auto argv = pointers_to(argv_texts);

  std::vector<std::string> env_texts;
  std::vector<char*> envp;
  char** env = environ;
  if (!options.env_remove_prefixes.empty() || !options.env_set.empty()) {
    env_texts = child_environment(options);
    envp = pointers_to(env_texts);
    env = envp.data();
  }

  const std::array<int, 3> child_ends{child_end(in_pipe), child_end(out_pipe), child_end(err_pipe)};
  std::expected<pid_t, SpawnError> started;
  std::optional<detail::StartedKeeper> keeper;
  if (options.keeper) {
    auto under_keeper = start_under_keeper(options, child_ends, argv.data(), env);
    if (under_keeper) {
      started = under_keeper->pid;
      keeper.emplace(std::move(*under_keeper));
    } else {
      started = std::unexpected(std::move(under_keeper.error()));
    }
  } else if (const std::optional<rlimit> files = child_open_file_limit(); files) {
    if (auto limited = start_with_limit(options, child_ends, argv.data(), env, *files)) {
      started = *limited;
    } else {
      started = std::unexpected(spawn_error(limited.error()));
    }
  } else if (auto direct = start_directly(options, child_ends, argv.data(), env)) {
    started = *direct;
  } else {
    started = std::unexpected(spawn_error(direct.error()));
  }
  if (!started) {
    return std::unexpected(std::move(started.error()));
  }
  const pid_t pid = *started;
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const int saved = errno;
    if (options.keeper) {
      // Killing the keeper itself would hand what it keeps to init: it ends them, then itself.
      kill(pid, detail::kKeeperEndSignal);
    } else {
      kill(-pid, SIGKILL);
    }
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
    return std::unexpected(spawn_error(saved));
  }
  child.tracked_ = std::make_shared<detail::TrackedChild>(pid, pidfd, options.keeper);
  if (keeper) {
    detail::KeeperWatch& watch = child.tracked_->keeper_watch;
    watch.report = std::move(keeper->report);
    watch.program = keeper->program;
    watch.program_pidfd = UniqueFd(program_pidfd(pid, keeper->program));
    watch.wake_interval = options.keeper_wake_interval;
  }
  return child;
}

}  // namespace nrv
