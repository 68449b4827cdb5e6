// The person's program against another account on the same computer: what the other account's
// processes claim in their command lines counts for nothing, and its connections to the browser
// endpoint are closed at once. The program runs as this test's user (root, in CI), the other
// account is the unprivileged user; without root no other account can be had, and the tests say
// so.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "async_run.hpp"
#include "browser/browser_pipe.hpp"
#include "browser_fakes.hpp"
#include "nrv/base/file_text.hpp"
#include "nrv/base/unique_fd.hpp"
#include "nrv/computer/browser_start.hpp"
#include "nrv/computer/browser_system.hpp"
#include "nrv/test/program.hpp"
#include "nrv/test/temp_dir.hpp"
#include "nrv/test/wait.hpp"

namespace nrv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kHangGuard = 20s;
constexpr uid_t kNobody = 65534;

bool other_account_at_hand() { return ::geteuid() == 0; }

std::vector<std::string> as_other_account(std::vector<std::string> command) {
  std::vector<std::string> arguments{"setpriv", "--reuid=nobody", "--regid=nogroup",
                                     "--clear-groups"};
  arguments.insert(arguments.end(), command.begin(), command.end());
  return arguments;
}

// The browser system of this computer for everything but the browser itself: the processes are
// the real ones, the browser a scripted one that starts at once.
class RealProcessesSystem final : public BrowserSystem {
 public:
  explicit RealProcessesSystem(std::shared_ptr<test::FakeBrowserSystem> browser)
      : browser_(std::move(browser)) {}

  boost::asio::awaitable<std::optional<std::string>> devtools_browser_id(
      std::uint16_t port) override {
    co_return co_await browser_->devtools_browser_id(port);
  }
  std::optional<BrowserEndpoint> running_browser() override { return browser_->running_browser(); }
  boost::asio::awaitable<std::expected<BrowserEndpoint, std::string>> launch_browser(
      fs::path program, std::vector<std::string> arguments) override {
    co_return co_await browser_->launch_browser(std::move(program), std::move(arguments));
  }
  boost::asio::awaitable<std::vector<ProcessCommandLine>> browser_command_lines() override {
    co_return co_await real_->browser_command_lines();
  }
  boost::asio::awaitable<void> close_new_tab_pages(std::uint16_t port) override {
    co_await browser_->close_new_tab_pages(port);
  }

 private:
  std::shared_ptr<test::FakeBrowserSystem> browser_;
  std::shared_ptr<BrowserSystem> real_ = make_browser_system(Platform::Linux);
};

// A process whose command line claims the profile: `exec -a` gives it any program name.
std::vector<std::string> decoy_command(const fs::path& profile) {
  return {"bash", "-c", "exec -a \"decoy --user-data-dir=" + profile.native() + "\" sleep 900"};
}

bool shows_profile(pid_t pid, const fs::path& profile) {
  auto cmdline = read_whole_file(fs::path("/proc") / std::to_string(pid) / "cmdline");
  return cmdline && cmdline->find("--user-data-dir=" + profile.native()) != std::string::npos;
}

TEST(OtherAccount, OnlyThePersonsOwnProcessHoldsTheProfile) {
  if (!other_account_at_hand()) {
    GTEST_SKIP() << "only root can run a process as another account";
  }
  struct Case {
    const char* name;
    bool other_account;
  };
  for (const Case& c : {Case{"another account's decoy", true}, Case{"the person's own", false}}) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::write_file(dir / "agent-browser", "#!/bin/sh\n");
    auto browser = std::make_shared<test::FakeBrowserSystem>();
    browser->none_running = true;
    browser->on_launch = [&](std::uint16_t port) { browser->listeners[port].ids = {"b-1"}; };
    BrowserConfig config;
    config.data_dir = dir / "data" / "browser";
    config.agent_browser = dir / "agent-browser";
    config.executable = fs::path("/usr/lib/chromium/chromium");
    config.system = std::make_shared<RealProcessesSystem>(browser);
    config.runner = std::make_shared<test::FakeBrowserRunner>();
    config.start_lock = make_browser_start_lock();
    config.platform = Platform::Linux;
    const fs::path profile = config.data_dir / "chrome-profile";

    std::vector<std::string> command = decoy_command(profile);
    test::Program decoy(test::Launch{
        .arguments = c.other_account ? as_other_account(command) : command, .folder = "/"});
    ASSERT_TRUE(test::wait_until(kHangGuard, [&] { return shows_profile(decoy.pid(), profile); }));

    BrowserStartTuning tuning;
    tuning.start_wait = 50ms;
    tuning.round_pause = 1ms;
    boost::asio::io_context io;
    auto shared = std::make_shared<const BrowserConfig>(config);
    auto session = test::run_until_done(io, ensure_browser(shared, {}, tuning));
    if (c.other_account) {
      ASSERT_TRUE(session.has_value()) << session.error();
      EXPECT_EQ(browser->launches.size(), 1u);
    } else {
      ASSERT_FALSE(session.has_value());
      EXPECT_EQ(session.error(),
                browser_profile_held_text("sleep", static_cast<std::uint32_t>(decoy.pid())));
      EXPECT_TRUE(browser->launches.empty());
    }
  }
}

TEST(OtherAccount, OwnerIsReadFromTheProcessStatusNotItsFolder) {
  if (!other_account_at_hand()) {
    GTEST_SKIP() << "only root can run a process as another account";
  }
  // A process that is not dumpable (as one that changed its user, or asked not to be, is) shows
  // root as the owner of its /proc folder, whoever it runs as.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0 || ::prctl(PR_SET_DUMPABLE, 0) != 0) {
      ::_exit(1);
    }
    ::pause();
    ::_exit(0);
  }
  const auto pid = static_cast<std::uint32_t>(child);
  // Read from its status, whatever its /proc folder shows (root on a kernel that hides a
  // non-dumpable process's owner there).
  EXPECT_TRUE(test::wait_until(kHangGuard, [&] {
    auto ids = process_uids(pid);
    return ids && ids->real == kNobody && ids->effective == kNobody;
  }));
  EXPECT_FALSE(is_own_process(pid));
  EXPECT_TRUE(is_own_process(static_cast<std::uint32_t>(::getpid())));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
}

// A browser that holds its pipe until it closes: all the endpoint needs.
std::shared_ptr<PipeBrowser> start_stand_in(boost::asio::io_context& io, EndpointLimits limits) {
  auto started =
      PipeBrowser::start(io.get_executor(), "/bin/sh", {"-c", "cat <&3 >/dev/null"}, limits);
  return started ? *started : nullptr;
}

// Runs the browser's executor on a thread of its own for as long as it lives.
class IoThread {
 public:
  IoThread() : thread_([this] { io.run(); }) {}
  ~IoThread() {
    work_.reset();
    io.stop();
    thread_.join();
  }
  boost::asio::io_context io;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io);
  std::thread thread_;
};

UniqueFd connect_to(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return UniqueFd();
  }
  return fd;
}

// Whether the other side closed the connection (a read gives its end).
bool closed_by_endpoint(int fd, std::chrono::milliseconds limit) {
  pollfd readable{fd, POLLIN, 0};
  if (::poll(&readable, 1, static_cast<int>(limit.count())) != 1) {
    return false;
  }
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// What the endpoint answers the person's own request with the key: it still serves.
std::string answer_to_own_request(std::uint16_t port, const std::string& key) {
  UniqueFd fd = connect_to(port);
  const std::string request = fmt::format(
      "GET /json/version HTTP/1.1\r\nHost: 127.0.0.1\r\n{}: {}\r\n\r\n", kBrowserKeyHeader, key);
  if (!fd || ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) {
    return "not sent";
  }
  std::string answer;
  char buffer[512];
  for (;;) {
    pollfd readable{fd.get(), POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(std::chrono::milliseconds(kHangGuard).count())) !=
        1) {
      return "no answer";
    }
    const ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (got <= 0) {
      break;
    }
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  return answer.substr(0, answer.find("\r\n"));
}

// Opens that many connections to the port as another account, holds them, and prints how many
// the endpoint closed before the guard ran out.
constexpr std::string_view kFlood = R"py(
import select, socket, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
held = {}
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    held[s.fileno()] = s
print("connected", len(held), flush=True)
watch = select.poll()
for fd in held:
    watch.register(fd, select.POLLIN)
closed = 0
guard = time.monotonic() + 20
while closed < len(held) and time.monotonic() < guard:
    for fd, _ in watch.poll(500):
        watch.unregister(fd)
        if held[fd].recv(1) == b"":
            closed += 1
print("closed", closed, flush=True)
)py";

TEST(OtherAccount, AnotherAccountsConnectionsAreClosedAsSoonAsAccepted) {
  if (!other_account_at_hand()) {
    GTEST_SKIP() << "only root can run a process as another account";
  }
  IoThread thread;
  auto browser = start_stand_in(thread.io, {});
  ASSERT_NE(browser, nullptr);
  const BrowserEndpoint endpoint = browser->endpoint();

  // 1,100 idle connections: more than the 1,024 files a program may have open by default.
  test::TempDir scratch;
  const fs::path output = scratch / "flood.txt";
  constexpr int kConnections = 1100;
  test::Program flood(test::Launch{
      .arguments = as_other_account({"/usr/bin/python3", "-c", std::string(kFlood),
                                     std::to_string(endpoint.port), std::to_string(kConnections)}),
      .folder = "/",
      .output = output});
  ASSERT_TRUE(flood.wait_status(2 * kHangGuard).has_value()) << test::read_file(output);
  EXPECT_EQ(test::read_file(output),
            fmt::format("connected {}\nclosed {}\n", kConnections, kConnections));
  EXPECT_EQ(browser->other_users_refused(), static_cast<std::uint64_t>(kConnections));
  // One accept each, and the one waiting for the next: no loop of failed ones.
  EXPECT_LE(browser->accept_calls(), static_cast<std::uint64_t>(kConnections) + 1);
  EXPECT_EQ(answer_to_own_request(endpoint.port, endpoint.key), "HTTP/1.1 404 Not Found");
}

TEST(OtherAccount, OwnConnectionsWaitingForTheirRequestAreFewAndShort) {
  IoThread thread;
  EndpointLimits limits;
  limits.requests_awaited = 3;
  limits.request_wait = std::chrono::hours(1);
  auto browser = start_stand_in(thread.io, limits);
  ASSERT_NE(browser, nullptr);
  const BrowserEndpoint endpoint = browser->endpoint();
  std::vector<UniqueFd> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(connect_to(endpoint.port));
  }
  // Past the three: closed at once.
  UniqueFd one_more = connect_to(endpoint.port);
  ASSERT_TRUE(one_more);
  EXPECT_TRUE(closed_by_endpoint(one_more.get(), kHangGuard));
  for (const auto& fd : silent) {
    EXPECT_FALSE(closed_by_endpoint(fd.get(), 0ms));
  }
  // One that says nothing is closed once its wait is over.
  limits.requests_awaited = 8;
  limits.request_wait = 1ms;
  auto short_wait = start_stand_in(thread.io, limits);
  ASSERT_NE(short_wait, nullptr);
  UniqueFd quiet = connect_to(short_wait->endpoint().port);
  EXPECT_TRUE(closed_by_endpoint(quiet.get(), kHangGuard));
}

TEST(OtherAccount, OutOfFilesTheEndpointShedsAConnectionAndPausesInsteadOfSpinning) {
  IoThread thread;
  EndpointLimits limits;
  limits.pause_out_of_files = 20ms;
  auto browser = start_stand_in(thread.io, limits);
  ASSERT_NE(browser, nullptr);
  const BrowserEndpoint endpoint = browser->endpoint();

  // Made before the files run out; connecting takes none.
  constexpr int kWaiting = 5;
  std::vector<UniqueFd> clients;
  for (int i = 0; i < kWaiting; ++i) {
    clients.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(clients.back());
  }
  const UniqueFd null_device(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(null_device);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  std::vector<UniqueFd> taken;
  {
    // Every descriptor this process may have, taken.
    rlimit low = before;
    low.rlim_cur = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      (void)entry;
      ++low.rlim_cur;
    }
    low.rlim_cur += 32;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (;;) {
      UniqueFd fd(::fcntl(null_device.get(), F_DUPFD_CLOEXEC, 0));
      if (!fd) {
        break;
      }
      taken.push_back(std::move(fd));
    }
  }
  const std::uint64_t calls_before = browser->accept_calls();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(endpoint.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int shed = 0;
  for (const auto& client : clients) {
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    shed += closed_by_endpoint(client.get(), kHangGuard) ? 1 : 0;
  }
  const std::uint64_t calls = browser->accept_calls() - calls_before;
  taken.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);

  EXPECT_EQ(shed, kWaiting);
  // Each one: the accept that failed, the one with the spare descriptor, the one after the
  // pause. A loop that tries again at once makes thousands.
  EXPECT_LE(calls, static_cast<std::uint64_t>(3 * kWaiting + 2)) << calls << " accept calls";
  // With files again, the endpoint serves.
  EXPECT_EQ(answer_to_own_request(endpoint.port, endpoint.key), "HTTP/1.1 404 Not Found");
}

}  // namespace
}  // namespace nrv
