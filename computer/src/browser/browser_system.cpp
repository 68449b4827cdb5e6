// The browser system of this computer: Linux ports and processes, and the DevTools requests.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// At -O2 GCC 12 sees a "potential null pointer dereference" inside Asio's io_context executor
// (the executor's context pointer, never null there); it is Asio's code, not ours.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <boost/asio/use_awaitable.hpp>

#include "nrv/base/unique_fd.hpp"
#include "nrv/computer/blocking_work.hpp"
#include "nrv/computer/browser_system.hpp"

extern char** environ;

namespace nrv {

namespace asio = boost::asio;

namespace {

// Runs blocking work on the pool; a failed task gives the empty value.
template <class T, class Work>
asio::awaitable<T> on_pool(Work work) {
  try {
    co_return co_await run_blocking(std::move(work));
  } catch (const std::exception&) {
    co_return T{};
  }
}

// The child side of a detached start: only async-signal-safe calls from here to the exec.
[[noreturn]] void exec_detached(const char* program, char* const* argv, int report) {
  if (setsid() < 0) {
    const int error = errno;
    (void)!write(report, &error, sizeof error);
    _exit(127);
  }
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(null_fd, 1) < 0 || dup2(null_fd, 2) < 0) {
    const int error = errno;
    (void)!write(report, &error, sizeof error);
    _exit(127);
  }
  // Nothing above the standard streams is inherited; the report pipe, moved to descriptor 3,
  // closes at the exec.
  if (report != 3) {
    if (dup3(report, 3, O_CLOEXEC) < 0) {
      _exit(127);
    }
    report = 3;
  }
  if (syscall(SYS_close_range, 4U, ~0U, 0U) != 0) {
    for (int fd = 4; fd < 65536; ++fd) {
      close(fd);
    }
  }
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    sigaction(signal, &plain, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(program, argv, environ);
  const int error = errno;
  (void)!write(report, &error, sizeof error);
  _exit(127);
}

class LinuxBrowserSystem final : public BrowserSystem {
 public:
  LinuxBrowserSystem(Platform platform, std::chrono::milliseconds timeout)
      : platform_(platform), timeout_(timeout) {}

  asio::awaitable<std::optional<std::string>> chrome_product_on_port(std::uint16_t port) override {
    co_return co_await nrv::chrome_product_on_port(port, timeout_);
  }

  asio::awaitable<std::optional<std::string>> devtools_browser_id(std::uint16_t port) override {
    co_return co_await nrv::devtools_browser_id(port, timeout_);
  }

  bool port_is_free(std::uint16_t port) override {
    UniqueFd socket_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket_fd) {
      return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return bind(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
               0 &&
           listen(socket_fd.get(), 128) == 0;
  }

  std::expected<void, std::string> launch_browser(
      const std::filesystem::path& program, const std::vector<std::string>& arguments) override {
    (void)platform_;  // the app-bundle start of darwin has no counterpart here
    // Everything the child needs is made before the fork.
    const std::string program_text = program.native();
    std::vector<std::string> texts;
    texts.push_back(program_text);
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& text : texts) {
      argv.push_back(text.data());
    }
    argv.push_back(nullptr);

    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
      return std::unexpected(std::string(kBrowserLaunchFailed));
    }
    UniqueFd read_end(pipe_fds[0]);
    UniqueFd write_end(pipe_fds[1]);

    // Two forks: the middle process leaves at once, so the browser is no child of ours and
    // init reaps it; the browser starts a session of its own, in no terminal and no process
    // group of ours.
    const pid_t middle = fork();
    if (middle < 0) {
      return std::unexpected(std::string(kBrowserLaunchFailed));
    }
    if (middle == 0) {
      const pid_t browser = fork();
      if (browser < 0) {
        const int error = errno;
        (void)!write(write_end.get(), &error, sizeof error);
        _exit(127);
      }
      if (browser == 0) {
        exec_detached(program_text.c_str(), argv.data(), write_end.get());
      }
      _exit(0);
    }
    write_end.reset();
    int status = 0;
    while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return std::unexpected(std::string(kBrowserLaunchFailed));
    }
    // The report pipe closes at the exec: no bytes means the program runs.
    int error = 0;
    ssize_t got = 0;
    do {
      got = read(read_end.get(), &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    if (got != 0) {
      return std::unexpected(std::string(kBrowserLaunchFailed));
    }
    return {};
  }

  asio::awaitable<std::vector<std::string>> browser_command_lines() override {
    co_return co_await on_pool<std::vector<std::string>>([] { return read_command_lines(); });
  }

  asio::awaitable<std::optional<std::uint32_t>> port_owner_pid(std::uint16_t port) override {
    co_return co_await on_pool<std::optional<std::uint32_t>>(
        [port] { return find_listening_pid(port); });
  }

  asio::awaitable<std::optional<ProcessInfo>> process_info(std::uint32_t pid) override {
    co_return co_await on_pool<std::optional<ProcessInfo>>(
        [pid] { return read_process_info(pid); });
  }

  asio::awaitable<void> close_new_tab_pages(std::uint16_t port) override {
    co_await nrv::close_new_tab_pages(port, timeout_);
  }

 private:
  Platform platform_;
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::shared_ptr<BrowserSystem> make_browser_system(Platform platform,
                                                   std::chrono::milliseconds devtools_timeout) {
  return std::make_shared<LinuxBrowserSystem>(platform, devtools_timeout);
}

}  // namespace nrv
