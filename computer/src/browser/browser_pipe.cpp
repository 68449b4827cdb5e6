#include "browser/browser_pipe.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>

// At -O2 GCC 12 sees a "potential null pointer dereference" inside Asio's io_context executor
// (the executor's context pointer, never null there); it is Asio's code, not ours.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include "browser/pipe_state.hpp"
#include "nrv/base/open_files.hpp"

extern char** environ;

namespace nrv {

namespace {

// The endpoint's key: 256 random bits, written in hexadecimal.
constexpr std::size_t kKeyBytes = 32;

std::string random_key() {
  std::array<unsigned char, kKeyBytes> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return {};
    }
    got += static_cast<std::size_t>(n);
  }
  std::string hex;
  for (unsigned char byte : bytes) {
    hex += fmt::format("{:02x}", byte);
  }
  return hex;
}

// The child side of the start: only async-signal-safe calls from here to the exec. The pipe's
// ends are above descriptor 4, as is the report pipe.
[[noreturn]] void exec_with_pipe(const char* program, char* const* argv, int reads, int writes,
                                 int report) {
  auto fail = [report] {
    const int error = errno;
    (void)!write(report, &error, sizeof error);
    _exit(127);
  };
  // Out of our session and process group: a terminal's signals for us do not reach it, and it
  // ends when its pipe closes rather than with our group.
  if (setsid() < 0) {
    fail();
  }
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(null_fd, 1) < 0 || dup2(null_fd, 2) < 0) {
    fail();
  }
  if (dup2(reads, 3) < 0 || dup2(writes, 4) < 0) {
    fail();
  }
  // Nothing else of ours is inherited; the report pipe closes at the exec.
  for (int fd = 5; fd < report; ++fd) {
    close(fd);
  }
  if (syscall(SYS_close_range, static_cast<unsigned>(report + 1), ~0U, 0U) != 0) {
    for (int fd = report + 1; fd < 65536; ++fd) {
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
  restore_open_file_limit();
  execve(program, argv, environ);
  fail();
  _exit(127);
}

// A descriptor moved above 4, so that the child can place the pipe at 3 and 4 without
// overwriting either end.
UniqueFd above_four(UniqueFd fd) {
  if (fd.get() > 4) {
    return fd;
  }
  return UniqueFd(fcntl(fd.get(), F_DUPFD_CLOEXEC, 5));
}

}  // namespace

asio::awaitable<std::expected<Json, std::string>> PipeBrowser::State::own_command(
    std::shared_ptr<State> self, std::string method, Json params, std::chrono::milliseconds timeout,
    std::string session) {
  std::vector<DevtoolsCall> calls;
  calls.push_back(DevtoolsCall{std::move(method), std::move(params)});
  auto answers =
      co_await own_commands(std::move(self), std::move(calls), timeout, std::move(session));
  co_return std::move(answers.front());
}

asio::awaitable<std::vector<std::expected<Json, std::string>>> PipeBrowser::State::own_commands(
    std::shared_ptr<State> self, std::vector<DevtoolsCall> calls, std::chrono::milliseconds timeout,
    std::string session) {
  std::vector<std::expected<Json, std::string>> answers;
  if (!self->running_) {
    answers.assign(calls.size(), std::unexpected(std::string("the browser is gone")));
    co_return answers;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<OwnCall>>> sent;
  for (DevtoolsCall& call : calls) {
    const std::uint64_t id = self->next_id_++;
    auto waiting = std::make_shared<OwnCall>(self->strand_);
    waiting->timer.expires_at(deadline);
    self->own_calls_[id] = waiting;
    self->pending_[id] = Pending{kOwnClient, {}, call.method, session};
    Json message{
        {"id", id}, {"method", std::move(call.method)}, {"params", std::move(call.params)}};
    if (!session.empty()) {
      message["sessionId"] = session;
    }
    // Queued together: they leave in one write.
    self->send_to_browser(write_json(message));
    sent.emplace_back(id, std::move(waiting));
  }
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const std::uint64_t id = sent[i].first;
    const std::shared_ptr<OwnCall> waiting = sent[i].second;
    // An answer that came while an earlier one was awaited has cancelled a timer nobody waited
    // on yet: waiting on it now would last until the deadline.
    if (!waiting->answer) {
      boost::system::error_code error;
      co_await waiting->timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
    }
    self->own_calls_.erase(id);
    if (!waiting->answer) {
      // The answer may still come; it then goes to nobody.
      if (auto found = self->pending_.find(id); found != self->pending_.end()) {
        found->second.client = kNoClient;
        self->keep_few_unanswered();
      }
      answers.push_back(std::unexpected(std::string(kNoAnswerInTime)));
    } else {
      answers.push_back(std::move(*waiting->answer));
    }
  }
  co_return answers;
}

void PipeBrowser::State::send_to_browser(std::string message) {
  if (!running_) {
    return;
  }
  message.push_back('\0');
  pipe_out_.push_back(std::move(message));
  if (!pipe_writing_) {
    pipe_writing_ = true;
    asio::co_spawn(strand_, write_browser(shared_from_this()), asio::detached);
  }
}

asio::awaitable<void> PipeBrowser::State::write_browser(std::shared_ptr<State> self) {
  std::vector<std::string> sending;
  while (!self->pipe_out_.empty() && self->running_) {
    take_all(self->pipe_out_, sending);
    boost::system::error_code error;
    const std::vector<asio::const_buffer> buffers = buffers_of(sending);
    co_await asio::async_write(self->to_browser_, buffers,
                               asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      self->shut("write failed");
      break;
    }
  }
  self->pipe_writing_ = false;
}

// Everything queued goes out in one write: a burst of messages costs one system call, not one
// each.
void PipeBrowser::State::take_all(std::deque<std::string>& queue, std::vector<std::string>& into) {
  into.clear();
  while (!queue.empty()) {
    into.push_back(std::move(queue.front()));
    queue.pop_front();
  }
}

// Made once the strings no longer move.
std::vector<asio::const_buffer> PipeBrowser::State::buffers_of(
    const std::vector<std::string>& texts) {
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(texts.size());
  for (const auto& text : texts) {
    buffers.push_back(asio::buffer(text));
  }
  return buffers;
}

asio::awaitable<void> PipeBrowser::State::read_browser(std::shared_ptr<State> self) {
  std::string buffer;
  std::array<char, 64 * 1024> chunk{};
  for (;;) {
    boost::system::error_code error;
    const std::size_t got = co_await self->from_browser_.async_read_some(
        asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      break;
    }
    // Only what just came is searched for a message's end: a message of many megabytes (the
    // tree of a large page) comes in many pieces, and searching it whole each time made its
    // reading quadratic.
    const std::size_t searched = buffer.size();
    buffer.append(chunk.data(), got);
    std::size_t start = 0;
    for (std::size_t end = buffer.find('\0', searched); end != std::string::npos;
         end = buffer.find('\0', start)) {
      self->from_browser(std::string_view(buffer).substr(start, end - start));
      start = end + 1;
    }
    buffer.erase(0, start);
  }
  self->shut("pipe closed");
}

asio::awaitable<void> PipeBrowser::State::reap(std::shared_ptr<State> self) {
  boost::system::error_code error;
  co_await self->exited_.async_wait(asio::posix::descriptor_base::wait_read,
                                    asio::redirect_error(asio::use_awaitable, error));
  int status = 0;
  while (waitpid(self->pid_, &status, 0) < 0 && errno == EINTR) {
  }
  self->shut("exited");
}

void PipeBrowser::State::shut(std::string_view why) {
  (void)why;
  {
    std::lock_guard guard(shared_mutex_);
    if (!running_) {
      return;
    }
    running_ = false;
  }
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  to_browser_.close(ignored);
  from_browser_.close(ignored);
  for (auto& [number, client] : clients_) {
    client->closed = true;
    client->socket.close(ignored);
  }
  clients_.clear();
  // An answer that came is kept: only the waiting for it may be later.
  for (auto& [id, call] : own_calls_) {
    if (!call->answer) {
      call->answer = std::unexpected(std::string("the browser is gone"));
    }
    call->timer.cancel();
  }
}

std::expected<std::shared_ptr<PipeBrowser>, std::string> PipeBrowser::start(
    const asio::any_io_executor& executor, const std::filesystem::path& program,
    const std::vector<std::string>& arguments, EndpointLimits limits) {
  static std::once_flag ignore_sigpipe;
  // A browser that ends while a message is written to it must not end this process.
  std::call_once(ignore_sigpipe, [] { signal(SIGPIPE, SIG_IGN); });
  const auto failed = [] { return std::unexpected(std::string(kBrowserLaunchFailed)); };

  std::string key = random_key();
  if (key.empty()) {
    return failed();
  }
  tcp::acceptor acceptor(executor);
  boost::system::error_code error;
  acceptor.open(tcp::v4(), error);
  if (!error) {
    acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), error);
  }
  if (!error) {
    acceptor.listen(asio::socket_base::max_listen_connections, error);
  }
  if (error) {
    return std::unexpected(std::string(kBrowserNoFreePort));
  }

  int to_fds[2];    // we write, the browser reads (its descriptor 3)
  int from_fds[2];  // the browser writes (its descriptor 4), we read
  int report_fds[2];
  if (pipe2(to_fds, O_CLOEXEC) != 0) {
    return failed();
  }
  UniqueFd to_read(to_fds[0]);
  UniqueFd to_write(to_fds[1]);
  if (pipe2(from_fds, O_CLOEXEC) != 0) {
    return failed();
  }
  UniqueFd from_read(from_fds[0]);
  UniqueFd from_write(from_fds[1]);
  if (pipe2(report_fds, O_CLOEXEC) != 0) {
    return failed();
  }
  UniqueFd report_read(report_fds[0]);
  UniqueFd report_write(report_fds[1]);
  to_read = above_four(std::move(to_read));
  from_write = above_four(std::move(from_write));
  report_write = above_four(std::move(report_write));
  if (!to_read || !from_write || !report_write || report_write.get() <= to_read.get() ||
      report_write.get() <= from_write.get()) {
    // The child closes what lies between 5 and the report pipe: the pipe's ends must lie below.
    UniqueFd moved(
        fcntl(report_write.get(), F_DUPFD_CLOEXEC, std::max(to_read.get(), from_write.get()) + 1));
    report_write = std::move(moved);
    if (!report_write) {
      return failed();
    }
  }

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

  const pid_t pid = fork();
  if (pid < 0) {
    return failed();
  }
  if (pid == 0) {
    exec_with_pipe(program_text.c_str(), argv.data(), to_read.get(), from_write.get(),
                   report_write.get());
  }
  UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  to_read.reset();
  from_write.reset();
  report_write.reset();
  int exec_error = 0;
  ssize_t got = 0;
  do {
    got = read(report_read.get(), &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  if (got != 0 || !pidfd) {
    int status = 0;
    if (got == 0) {
      kill(pid, SIGKILL);
    }
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return failed();
  }
  auto state =
      std::make_shared<State>(executor, pid, std::move(pidfd), std::move(to_write),
                              std::move(from_read), std::move(acceptor), std::move(key), limits);
  state->begin();
  return std::make_shared<PipeBrowser>(std::move(state));
}

PipeBrowser::PipeBrowser(std::shared_ptr<State> state) : state_(std::move(state)) {}

PipeBrowser::~PipeBrowser() { state_->close(); }

BrowserEndpoint PipeBrowser::endpoint() const { return state_->endpoint(); }

pid_t PipeBrowser::pid() const { return state_->pid(); }

bool PipeBrowser::running() const { return state_->running(); }

asio::awaitable<std::optional<std::string>> PipeBrowser::identify(
    std::chrono::milliseconds timeout) {
  auto info = co_await command("Target.getTargetInfo", Json::object(), timeout);
  if (!info || !info->is_object()) {
    co_return std::nullopt;
  }
  const Json* target = json_map_get(*info, "targetInfo");
  const Json* id =
      target != nullptr && target->is_object() ? json_map_get(*target, "targetId") : nullptr;
  if (id == nullptr || !id->is_string()) {
    co_return std::nullopt;
  }
  std::string text = id->get<std::string>();
  if (!is_browser_id(text)) {
    co_return std::nullopt;
  }
  state_->set_browser_id(text);
  co_return text;
}

asio::awaitable<std::expected<Json, std::string>> PipeBrowser::command(
    std::string method, Json params, std::chrono::milliseconds timeout) {
  co_return co_await state_->command(std::move(method), std::move(params), timeout);
}

void PipeBrowser::add_event_listener(std::function<void(const Json&)> listener) {
  state_->add_event_listener(std::move(listener));
}

asio::awaitable<std::expected<Json, std::string>> PipeBrowser::session_command(
    std::string session, std::string method, Json params, std::chrono::milliseconds timeout) {
  co_return co_await state_->session_command(std::move(session), std::move(method),
                                             std::move(params), timeout);
}

asio::awaitable<std::vector<std::expected<Json, std::string>>> PipeBrowser::session_commands(
    std::string session, std::vector<DevtoolsCall> calls, std::chrono::milliseconds timeout) {
  co_return co_await state_->session_commands(std::move(session), std::move(calls), timeout);
}

void PipeBrowser::add_session_event_listener(std::function<void(const Json&)> listener) {
  state_->add_session_event_listener(std::move(listener));
}

void PipeBrowser::close() { state_->close(); }

NavigationAsked PipeBrowser::navigation_asked() const { return state_->navigation_asked(); }

std::uint64_t PipeBrowser::accept_calls() const { return state_->accept_calls(); }

std::uint64_t PipeBrowser::other_users_refused() const { return state_->other_users_refused(); }

asio::awaitable<std::size_t> PipeBrowser::commands_awaited() {
  co_return co_await state_->commands_awaited();
}

}  // namespace nrv
