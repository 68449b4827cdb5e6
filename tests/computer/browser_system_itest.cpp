// The browser system of this computer: the listeners of real child processes as the kernel's
// socket query and /proc tell them.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "async_run.hpp"
#include "nrv/computer/browser_system.hpp"
#include "nrv/test/fake_api_server.hpp"
#include "nrv/test/program.hpp"
#include "nrv/test/temp_dir.hpp"
#include "nrv/test/wait.hpp"
#include "proc_listeners.hpp"

namespace nrv {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Answer;
using test::FakeApiServer;

constexpr auto kLimit = 10'000ms;

// A listener program, ready once it says so.
class Listener {
 public:
  Listener(const test::TempDir& dir, std::vector<std::string> addresses)
      : output_(dir / ("listener-" + std::to_string(++count_) + ".txt")),
        program_(launch(std::move(addresses), output_)) {
    EXPECT_TRUE(test::wait_until(kLimit, [&] {
      std::ifstream in(output_);
      std::string word;
      return static_cast<bool>(in >> word) && word == "ready";
    }));
  }
  pid_t pid() const { return program_.pid(); }

 private:
  static test::Launch launch(std::vector<std::string> addresses, const fs::path& output) {
    test::Launch how;
    how.arguments = {NRV_PROCESS_PROBE, "listen"};
    how.arguments.insert(how.arguments.end(), addresses.begin(), addresses.end());
    how.output = output;
    return how;
  }
  static inline int count_ = 0;
  fs::path output_;
  test::Program program_;
};

// The kernel's socket query and /proc/net/tcp describe the same listeners: a listener on
// 127.0.0.1 and one on 0.0.0.0 appear in both with the same address, port, owner and inode, and a
// bound socket that does not listen appears in neither.
TEST(BrowserSystemItest, SocketQueryGivesTheListenersOfProcNetTcp) {
  struct Socket {
    std::uint32_t address;  // host order
    bool listening;
    int fd = -1;
    std::uint16_t port = 0;
    std::uint64_t inode = 0;
  };
  std::vector<Socket> sockets{
      {INADDR_LOOPBACK, true}, {INADDR_ANY, true}, {INADDR_LOOPBACK, false}};
  for (auto& made : sockets) {
    made.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(made.fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(made.address);
    ASSERT_EQ(bind(made.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (made.listening) {
      ASSERT_EQ(listen(made.fd, 4), 0);
    }
    socklen_t length = sizeof address;
    getsockname(made.fd, reinterpret_cast<sockaddr*>(&address), &length);
    made.port = ntohs(address.sin_port);
    struct stat info {};
    ASSERT_EQ(fstat(made.fd, &info), 0);
    made.inode = info.st_ino;
  }
  const auto queried = test::query_tcp_listeners();
  std::ifstream in("/proc/net/tcp");
  const std::string table((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto printed = test::parse_proc_net_tcp(table);
  ASSERT_TRUE(queried.has_value());
  for (const auto& made : sockets) {
    SCOPED_TRACE(made.port);
    auto rows_at = [&](const std::vector<test::TcpListener>& rows) {
      std::vector<test::TcpListener> found;
      std::copy_if(rows.begin(), rows.end(), std::back_inserter(found),
                   [&](const test::TcpListener& row) { return row.port == made.port; });
      return found;
    };
    const auto from_query = rows_at(*queried);
    const auto from_proc = rows_at(printed);
    if (!made.listening) {
      EXPECT_TRUE(from_query.empty());
      EXPECT_TRUE(from_proc.empty());
      continue;
    }
    ASSERT_EQ(from_query.size(), 1U);
    ASSERT_EQ(from_proc.size(), 1U);
    for (const auto& row : {from_query[0], from_proc[0]}) {
      EXPECT_EQ(row.address, htonl(made.address));
      EXPECT_EQ(row.uid, static_cast<std::uint32_t>(getuid()));
      EXPECT_EQ(row.inode, made.inode);
    }
  }
  for (const auto& made : sockets) {
    close(made.fd);
  }
}

// Answers the program's watch of every page (session "root") and holds each attach to a page
// until "Test.release" comes, then gives each held one a session of its own ("p-1", "p-2"...);
// "Test.count" answers how many attaches came. Commands inside a session are answered with their
// method's name.
constexpr const char* kAttachStandIn = R"(
import os, json
buf = b''
held = []
attaches = 0
def send(m):
    os.write(4, json.dumps(m).encode() + b'\0')
while True:
    d = os.read(3, 65536)
    if not d:
        break
    buf += d
    while b'\0' in buf:
        m, buf = buf.split(b'\0', 1)
        m = json.loads(m)
        if m['method'] == 'Target.attachToBrowserTarget':
            send({'id': m['id'], 'result': {'sessionId': 'root'}})
        elif m['method'] == 'Target.attachToTarget':
            attaches += 1
            held.append(m)
        elif m['method'] == 'Test.release':
            for n, h in enumerate(held):
                send({'id': h['id'], 'result': {'sessionId': 'p-%d' % (attaches - len(held) + n + 1)}})
            held = []
            send({'id': m['id'], 'result': {}})
        elif m['method'] == 'Test.count':
            send({'id': m['id'], 'result': {'attaches': attaches}})
        else:
            r = {'id': m['id'], 'result': {'echo': m['method']}}
            if 'sessionId' in m:
                r['sessionId'] = m['sessionId']
            send(r)
)";

// Two looks that first use a page at the same time share one attach to it: the page gets one
// session of the program's own, never a second one that nobody lets go.
TEST(BrowserSystemItest, LooksThatFirstUseAPageTogetherAttachOnce) {
  asio::io_context io;
  auto system = make_browser_system(Platform::Linux, 5'000ms, 5'000ms);
  auto launched =
      test::run_until_done(io, system->launch_browser("/usr/bin/python3", {"-c", kAttachStandIn}));
  ASSERT_TRUE(launched.has_value()) << launched.error();
  const std::uint16_t port = launched->port;
  std::vector<std::string> sessions;
  const auto look = [&]() -> asio::awaitable<void> {
    auto answer = co_await system->page_command(port, "t-1", "Runtime.evaluate", Json::object());
    sessions.push_back(answer ? answer->value("echo", "") : "error: " + answer.error());
  };
  // Both looks ask for the attach before it is answered: the attach is held until the third
  // step, which comes after them.
  asio::co_spawn(io, look(), asio::detached);
  asio::co_spawn(io, look(), asio::detached);
  asio::co_spawn(io, system->browser_command(port, "Test.release", Json::object()), asio::detached);
  io.restart();
  while (sessions.size() < 2 && io.run_one() > 0) {
  }
  EXPECT_EQ(sessions, (std::vector<std::string>{"Runtime.evaluate", "Runtime.evaluate"}));
  auto count =
      test::run_until_done(io, system->browser_command(port, "Test.count", Json::object()));
  ASSERT_TRUE(count.has_value()) << count.error();
  EXPECT_EQ((*count)["attaches"], 1);
  system->close_browser();
}

}  // namespace
}  // namespace nrv
