// Children that must not outlive this process: a server started with its safety checks turned
// off must go when the application crashes. PR_SET_PDEATHSIG does that, but it can only be set in
// the child between fork and exec, which posix_spawn offers no hook for; and the kernel sends the
// signal when the *thread* that forked ends. So these children are forked from one thread that is
// never stopped, and everything the child needs is prepared before the fork: between fork and
// exec the child calls only async-signal-safe functions.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "nrv/base/open_files.hpp"
#include "nrv/computer/process.hpp"
#include "tracked_child.hpp"

extern char** environ;

namespace nrv::detail {
namespace {

SpawnError spawn_error(int code) { return SpawnError{code, std::system_category().message(code)}; }

// Keeps new descriptors off 0, 1 and 2, where the child's dup2 calls put its streams.
int above_standard_streams(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) {
    return fd;
  }
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int saved = errno;
  close(fd);
  errno = saved;
  return moved;
}

std::expected<std::pair<UniqueFd, UniqueFd>, int> make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return std::unexpected(errno);
  }
  UniqueFd read(above_standard_streams(fds[0]));
  UniqueFd write(above_standard_streams(fds[1]));
  if (!read || !write) {
    return std::unexpected(errno);
  }
  return std::pair{std::move(read), std::move(write)};
}

bool executable_file(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The program's path as execvp would find it, resolved here because execvp may allocate.
std::expected<std::string, int> resolve_program(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    return program;
  }
  const char* path = std::getenv("PATH");
  std::string_view folders =
      path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = folders.find(':');
    std::string_view folder = folders.substr(0, colon);
    std::string candidate =
        (folder.empty() ? std::string(".") : std::string(folder)) + "/" + program;
    if (executable_file(candidate)) {
      return candidate;
    }
    if (colon == std::string_view::npos) {
      return std::unexpected(ENOENT);
    }
    folders.remove_prefix(colon + 1);
  }
}

// The one thread these children are forked from. It is never joined or destroyed: were it to
// end, every child it started would be killed.
class ForkThread {
 public:
  static ForkThread& instance() {
    static ForkThread* thread = new ForkThread();
    return *thread;
  }

  template <class Result>
  Result run(std::function<Result()> job) {
    std::packaged_task<Result()> task(std::move(job));
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.emplace_back([&task] { task(); });
    }
    wake_.notify_one();
    return result.get();
  }

 private:
  ForkThread() {
    std::thread([this] { serve(); }).detach();
  }

  void serve() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
};

// Everything the forked child uses, ready before the fork.
struct Prepared {
  std::string path;
  std::vector<std::string> argv_texts;
  std::vector<std::string> env_texts;
  bool own_environment = false;
  std::optional<std::string> cwd;
  int stream_sources[3] = {-1, -1, -1};  // the descriptors that become 0, 1 and 2
};

[[noreturn]] void report_and_exit(int error_fd, int code) {
  ssize_t ignored = write(error_fd, &code, sizeof code);
  (void)ignored;
  _exit(127);
}

// Runs in the child: async-signal-safe calls only.
[[noreturn]] void become_child(const Prepared& prepared, char** argv, char** envp, pid_t parent,
                               int error_fd) {
  setpgid(0, 0);
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    report_and_exit(error_fd, errno);
  }
  // The parent may have ended before the request above took hold.
  if (getppid() != parent) {
    _exit(127);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int sig = 1; sig < 32; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) {
      sigaction(sig, &defaults, nullptr);
    }
  }
  for (int target = 0; target < 3; ++target) {
    if (dup2(prepared.stream_sources[target], target) < 0) {
      report_and_exit(error_fd, errno);
    }
  }
  if (prepared.cwd && chdir(prepared.cwd->c_str()) != 0) {
    report_and_exit(error_fd, errno);
  }
  // Nothing of ours reaches the program; the error pipe closes itself at exec.
  if (error_fd > 3) {
    syscall(SYS_close_range, 3U, static_cast<unsigned>(error_fd - 1), 0U);
  }
  syscall(SYS_close_range, static_cast<unsigned>(error_fd + 1), ~0U, 0U);
  restore_open_file_limit();
  execve(prepared.path.c_str(), argv, envp);
  report_and_exit(error_fd, errno);
}

// On the fork thread: forks, and learns from the error pipe whether the exec worked.
std::expected<ForkedChild, SpawnError> fork_and_exec(Prepared& prepared) {
  auto argv = pointers_to(prepared.argv_texts);
  std::vector<char*> envp_storage;
  char** envp = environ;
  if (prepared.own_environment) {
    envp_storage = pointers_to(prepared.env_texts);
    envp = envp_storage.data();
  }
  auto error_pipe = make_pipe();
  if (!error_pipe) {
    return std::unexpected(spawn_error(error_pipe.error()));
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    return std::unexpected(spawn_error(errno));
  }
  if (pid == 0) {
    become_child(prepared, argv.data(), envp, parent, error_pipe->second.get());
  }
  error_pipe->second.reset();
  int child_error = 0;
  ssize_t got = 0;
  do {
    got = read(error_pipe->first.get(), &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
    return std::unexpected(spawn_error(child_error));
  }
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const int saved = errno;
    kill(-pid, SIGKILL);
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
    return std::unexpected(spawn_error(saved));
  }
  ForkedChild child;
  child.pid = pid;
  child.pidfd = pidfd;
  return child;
}

}  // namespace

std::expected<ForkedChild, SpawnError> spawn_dying_with_parent(const SpawnOptions& options) {
  Prepared prepared;
  auto path = resolve_program(options.program);
  if (!path) {
    return std::unexpected(spawn_error(path.error()));
  }
  prepared.path = std::move(*path);
  prepared.argv_texts.push_back(options.program);
  prepared.argv_texts.insert(prepared.argv_texts.end(), options.args.begin(), options.args.end());
  if (!options.env_remove_prefixes.empty() || !options.env_set.empty()) {
    prepared.env_texts = child_environment(options);
    prepared.own_environment = true;
  }
  if (options.cwd) {
    prepared.cwd = options.cwd->string();
  }
  if (options.stdin_mode == Stdio::Pipe) {
    // As for every child with piped input: a child that stops reading must not end us.
    static std::once_flag ignore_sigpipe;
    std::call_once(ignore_sigpipe, [] { signal(SIGPIPE, SIG_IGN); });
  }

  // The child's ends (closed here once it has them) and ours.
  std::vector<UniqueFd> child_ends;
  ForkedChild ours;
  const Stdio modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  UniqueFd* our_ends[3] = {&ours.stdin_fd, &ours.stdout_fd, &ours.stderr_fd};
  for (int target = 0; target < 3; ++target) {
    if (modes[target] == Stdio::Null) {
      UniqueFd null_fd(above_standard_streams(
          open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC)));
      if (!null_fd) {
        return std::unexpected(spawn_error(errno));
      }
      prepared.stream_sources[target] = null_fd.get();
      child_ends.push_back(std::move(null_fd));
      continue;
    }
    auto pipe = make_pipe();
    if (!pipe) {
      return std::unexpected(spawn_error(pipe.error()));
    }
    const bool child_reads = target == 0;
    prepared.stream_sources[target] = (child_reads ? pipe->first : pipe->second).get();
    *our_ends[target] = std::move(child_reads ? pipe->second : pipe->first);
    child_ends.push_back(std::move(child_reads ? pipe->first : pipe->second));
  }

  auto forked = ForkThread::instance().run<std::expected<ForkedChild, SpawnError>>(
      [&prepared] { return fork_and_exec(prepared); });
  if (!forked) {
    return forked;
  }
  ours.pid = forked->pid;
  ours.pidfd = forked->pidfd;
  return ours;
}

}  // namespace nrv::detail
