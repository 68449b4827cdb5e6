// The private browser's pipe and endpoint with a stand-in browser that speaks DevTools on its
// descriptors 3 and 4: the program's own commands go over the pipe, the endpoint tells nothing
// to a request without the key, and the browser ends when the pipe closes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <expected>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "browser/browser_pipe.hpp"
#include "nrv/base/unique_fd.hpp"
#include "nrv/test/program.hpp"
#include "nrv/test/wait.hpp"

namespace nrv {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Answers Target.getTargetInfo with its id and every other command with its method's name.
constexpr const char* kStandIn = R"(
import os, json
buf = b''
while True:
    d = os.read(3, 65536)
    if not d:
        break
    buf += d
    while b'\0' in buf:
        m, buf = buf.split(b'\0', 1)
        m = json.loads(m)
        if m['method'] == 'Target.getTargetInfo':
            r = {'targetInfo': {'targetId': 'stand-in-1', 'type': 'browser'}}
        else:
            r = {'echo': m['method']}
        os.write(4, json.dumps({'id': m['id'], 'result': r}).encode() + b'\0')
)";

std::string status_of(std::uint16_t port, const std::string& path, const std::string& headers) {
  return test::output_of("curl -s -o /dev/null --max-time 5 -w '%{http_code}' " + headers +
                         " 'http://127.0.0.1:" + std::to_string(port) + path + "' || true")
      .value_or("");
}

TEST(BrowserPipeItest, OwnCommandsGoOverThePipeAndTheEndpointWantsItsKey) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runtime([&io] { io.run(); });
  auto started = PipeBrowser::start(io.get_executor(), "/usr/bin/python3", {"-c", kStandIn});
  ASSERT_TRUE(started.has_value()) << started.error();
  std::shared_ptr<PipeBrowser> browser = *started;
  const BrowserEndpoint endpoint = browser->endpoint();
  EXPECT_EQ(endpoint.key.size(), 64u);

  auto id = asio::co_spawn(io, browser->identify(5'000ms), asio::use_future).get();
  EXPECT_EQ(id, std::optional<std::string>("stand-in-1"));
  auto echoed = asio::co_spawn(io, browser->command("Browser.getVersion", Json::object(), 5'000ms),
                               asio::use_future)
                    .get();
  ASSERT_TRUE(echoed.has_value()) << echoed.error();
  EXPECT_EQ((*echoed)["echo"], "Browser.getVersion");

  const std::string upgrade =
      "-H 'Connection: Upgrade' -H 'Upgrade: websocket' -H 'Sec-WebSocket-Version: 13' "
      "-H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' ";
  const std::string key = "-H '" + std::string(kBrowserKeyHeader) + ": " + endpoint.key + "' ";
  const std::string wrong =
      "-H '" + std::string(kBrowserKeyHeader) + ": " + std::string(64, 'f') + "' ";
  struct Case {
    std::string path;
    std::string headers;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"/json/version", "", "401"},
      {"/json/list", "", "401"},
      {"/devtools/browser/stand-in-1", upgrade, "401"},
      {"/devtools/browser/stand-in-1", upgrade + wrong, "401"},
      {"/json/version", key, "404"},
      {"/devtools/browser/other", upgrade + key, "404"},
      {"/devtools/browser/stand-in-1", upgrade + key + "-H 'Origin: http://127.0.0.1' ", "404"},
      {"/devtools/browser/stand-in-1", upgrade + key, "101"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.headers);
    EXPECT_EQ(status_of(endpoint.port, c.path, c.headers), c.status);
  }

  // Closed, the pipe takes the browser and the endpoint with it.
  const pid_t pid = browser->pid();
  browser->close();
  EXPECT_TRUE(test::wait_until(10'000ms, [&] { return !browser->running(); }));
  EXPECT_TRUE(test::wait_until(10'000ms, [&] { return kill(pid, 0) != 0; }));
  EXPECT_EQ(status_of(endpoint.port, "/json/version", key), "000");
  browser.reset();
  work.reset();
  runtime.join();
}

// Opens session "s-1" on Target.attachToBrowserTarget; a command inside it is answered with its
// method's name after an event of the session and one outside any.
constexpr const char* kSessionStandIn = R"(
import os, json
buf = b''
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
            send({'id': m['id'], 'result': {'sessionId': 's-1'}})
        elif m.get('sessionId') == 's-1':
            send({'method': 'Page.fileChooserOpened', 'sessionId': 's-1', 'params': {}})
            send({'method': 'Target.targetCreated', 'params': {}})
            send({'id': m['id'], 'sessionId': 's-1', 'result': {'echo': m['method']}})
        else:
            send({'id': m['id'], 'result': {}})
)";

TEST(BrowserPipeItest, SessionsOfTheOwnConnectionTakeCommandsAndGiveTheirEvents) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runtime([&io] { io.run(); });
  auto started = PipeBrowser::start(io.get_executor(), "/usr/bin/python3", {"-c", kSessionStandIn});
  ASSERT_TRUE(started.has_value()) << started.error();
  std::shared_ptr<PipeBrowser> browser = *started;
  std::mutex mutex;
  std::vector<std::string> in_session;
  std::vector<std::string> outside;
  browser->add_session_event_listener([&](const Json& event) {
    std::lock_guard guard(mutex);
    in_session.push_back(event["sessionId"].get<std::string>() + " " +
                         event["method"].get<std::string>());
  });
  browser->add_event_listener([&](const Json& event) {
    std::lock_guard guard(mutex);
    outside.push_back(event["method"].get<std::string>());
  });

  auto root =
      asio::co_spawn(io, browser->command("Target.attachToBrowserTarget", Json::object(), 5'000ms),
                     asio::use_future)
          .get();
  ASSERT_TRUE(root.has_value()) << root.error();
  auto inside =
      asio::co_spawn(
          io, browser->session_command("s-1", "Target.setAutoAttach", Json::object(), 5'000ms),
          asio::use_future)
          .get();
  ASSERT_TRUE(inside.has_value()) << inside.error();
  EXPECT_EQ((*inside)["echo"], "Target.setAutoAttach");
  std::lock_guard guard(mutex);
  EXPECT_EQ(in_session, std::vector<std::string>{"s-1 Page.fileChooserOpened"});
  EXPECT_EQ(outside, std::vector<std::string>{"Target.targetCreated"});
  browser->close();
  browser.reset();
  work.reset();
  runtime.join();
}

// Opens session "s-1"; inside it holds every answer until a "Test.flush" comes, then answers all
// held ones last first: "Test.fail" with an error, "Test.silent" never, and "Test.exit" ends the
// stand-in then and there.
constexpr const char* kHoldingStandIn = R"(
import os, json
buf = b''
held = []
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
            send({'id': m['id'], 'result': {'sessionId': 's-1'}})
        elif m['method'] == 'Test.exit':
            os._exit(0)
        elif m['method'] == 'Test.flush':
            held.append(m)
            for h in reversed(held):
                if h['method'] == 'Test.fail':
                    send({'id': h['id'], 'sessionId': 's-1', 'error': {'code': -32000, 'message': 'no such node'}})
                elif h['method'] != 'Test.silent':
                    send({'id': h['id'], 'sessionId': 's-1', 'result': {'echo': h['method']}})
            held = []
        else:
            held.append(m)
)";

// The holding stand-in started on its pipe, with its session "s-1" opened.
std::expected<std::shared_ptr<PipeBrowser>, std::string> start_holding(asio::io_context& io) {
  auto started = PipeBrowser::start(io.get_executor(), "/usr/bin/python3", {"-c", kHoldingStandIn});
  if (!started) {
    return started;
  }
  auto root = asio::co_spawn(
                  io, (*started)->command("Target.attachToBrowserTarget", Json::object(), 5'000ms),
                  asio::use_future)
                  .get();
  if (!root) {
    return std::unexpected(root.error());
  }
  return started;
}

// The answers to commands sent together in session "s-1": each the echoed method, or "error: "
// and the error's text.
std::vector<std::string> told_of(asio::io_context& io, PipeBrowser& browser,
                                 const std::vector<std::string>& methods,
                                 std::chrono::milliseconds timeout) {
  std::vector<DevtoolsCall> calls;
  for (const std::string& method : methods) {
    calls.push_back({method, Json::object()});
  }
  auto answered = asio::co_spawn(io, browser.session_commands("s-1", std::move(calls), timeout),
                                 asio::use_future)
                      .get();
  std::vector<std::string> told;
  for (const auto& answer : answered) {
    told.push_back(answer ? (*answer)["echo"].get<std::string>() : "error: " + answer.error());
  }
  return told;
}

// Commands sent together are each answered by their own answer, whatever order the answers come
// in, and a command that fails, is never answered or whose browser ends is told so, the others
// answered all the same.
TEST(BrowserPipeItest, CommandsSentTogetherAreEachAnsweredTruly) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runtime([&io] { io.run(); });
  auto started = start_holding(io);
  ASSERT_TRUE(started.has_value()) << started.error();
  std::shared_ptr<PipeBrowser> browser = *started;

  struct Case {
    std::string name;
    std::vector<std::string> methods;
    // Each answer: the echoed method, or "error: " and the error's text.
    std::vector<std::string> answers;
    // Long enough for any answer that comes; a command never answered waits for all of it.
    std::chrono::milliseconds timeout;
  };
  const std::string late = "error: the browser didn't answer in time";
  const std::string gone = "error: the browser is gone";
  const std::vector<Case> cases = {
      {"answered last first",
       {"A.one", "A.two", "A.three", "Test.flush"},
       {"A.one", "A.two", "A.three", "Test.flush"},
       60'000ms},
      {"one fails",
       {"A.one", "Test.fail", "A.three", "Test.flush"},
       {"A.one", "error: no such node", "A.three", "Test.flush"},
       60'000ms},
      {"one never answered",
       {"A.one", "Test.silent", "A.three", "Test.flush"},
       {"A.one", late, "A.three", "Test.flush"},
       1'000ms},
      {"the browser ends midway",
       {"A.one", "Test.flush", "Test.exit", "A.four"},
       {"A.one", "Test.flush", gone, gone},
       60'000ms},
      {"the browser is gone before", {"A.one", "A.two"}, {gone, gone}, 60'000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(told_of(io, *browser, c.methods, c.timeout), c.answers);
  }
  EXPECT_TRUE(test::wait_until(10'000ms, [&] { return !browser->running(); }));
  browser->close();
  browser.reset();
  work.reset();
  runtime.join();
}

// An answer that came before the browser ended stays its answer, also while an earlier command of
// the same batch is still waited for when the browser ends.
TEST(BrowserPipeItest, AnswersThatCameBeforeTheBrowserEndedAreKept) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runtime([&io] { io.run(); });
  auto started = start_holding(io);
  ASSERT_TRUE(started.has_value()) << started.error();
  std::shared_ptr<PipeBrowser> browser = *started;
  EXPECT_EQ(told_of(io, *browser, {"Test.silent", "Test.flush", "Test.exit"}, 60'000ms),
            (std::vector<std::string>{"error: the browser is gone", "Test.flush",
                                      "error: the browser is gone"}));
  EXPECT_TRUE(test::wait_until(10'000ms, [&] { return !browser->running(); }));
  browser->close();
  browser.reset();
  work.reset();
  runtime.join();
}

// Opens session "s-1" on Target.attachToBrowserTarget; "Test.silent" is never answered,
// "Test.detach" closes "s-1" (the page's connection goes) before it is answered, and every other
// command is answered with its method's name.
constexpr const char* kSilentStandIn = R"(
import os, json
buf = b''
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
            send({'id': m['id'], 'result': {'sessionId': 's-1'}})
        elif m['method'] == 'Test.silent':
            pass
        elif m['method'] == 'Test.detach':
            send({'method': 'Target.detachedFromTarget', 'params': {'sessionId': 's-1'}})
            send({'id': m['id'], 'result': {}})
        else:
            r = {'id': m['id'], 'result': {'echo': m['method']}}
            if 'sessionId' in m:
                r['sessionId'] = m['sessionId']
            send(r)
)";

std::size_t awaited(asio::io_context& io, PipeBrowser& browser) {
  return asio::co_spawn(io, browser.commands_awaited(), asio::use_future).get();
}

void send_silent(asio::io_context& io, PipeBrowser& browser, const std::string& session,
                 int count) {
  for (int i = 0; i < count; ++i) {
    auto answer =
        asio::co_spawn(io,
                       session.empty()
                           ? browser.command("Test.silent", Json::object(), 1ms)
                           : browser.session_command(session, "Test.silent", Json::object(), 1ms),
                       asio::use_future)
            .get();
    EXPECT_EQ(answer, std::unexpected(std::string(kNoAnswerInTime)));
  }
}

// A command of the program's own that got no answer in time is kept for an answer only while its
// page's connection lasts, and only the newest few such are kept at all: a page that never
// answers does not add one for the browser's life.
TEST(BrowserPipeItest, CommandsThatGotNoAnswerAreNotKeptForever) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runtime([&io] { io.run(); });
  EndpointLimits limits;
  limits.unanswered_kept = 3;
  auto started =
      PipeBrowser::start(io.get_executor(), "/usr/bin/python3", {"-c", kSilentStandIn}, limits);
  ASSERT_TRUE(started.has_value()) << started.error();
  std::shared_ptr<PipeBrowser> browser = *started;
  auto root =
      asio::co_spawn(io, browser->command("Target.attachToBrowserTarget", Json::object(), 5'000ms),
                     asio::use_future)
          .get();
  ASSERT_TRUE(root.has_value()) << root.error();

  // In the page's session: kept until the session closes.
  send_silent(io, *browser, "s-1", 2);
  EXPECT_EQ(awaited(io, *browser), 2u);
  auto detached =
      asio::co_spawn(io, browser->command("Test.detach", Json::object(), 5'000ms), asio::use_future)
          .get();
  ASSERT_TRUE(detached.has_value()) << detached.error();
  EXPECT_EQ(awaited(io, *browser), 0u);

  // Outside any session: only the newest few.
  send_silent(io, *browser, "", 10);
  EXPECT_EQ(awaited(io, *browser), 3u);
  // Answers still go to whom they belong.
  auto echoed = asio::co_spawn(io, browser->command("Browser.getVersion", Json::object(), 5'000ms),
                               asio::use_future)
                    .get();
  ASSERT_TRUE(echoed.has_value()) << echoed.error();
  EXPECT_EQ((*echoed)["echo"], "Browser.getVersion");

  browser->close();
  browser.reset();
  work.reset();
  runtime.join();
}

// A connection to the endpoint on 127.0.0.1; invalid when it cannot be made. Reads give up after
// `limit` rather than hang the test.
UniqueFd connect_to(std::uint16_t port, std::chrono::milliseconds limit) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    return fd;
  }
  timeval wait{};
  wait.tv_sec = static_cast<time_t>(limit.count() / 1000);
  wait.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return UniqueFd();
  }
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Everything the other end writes until it closes (or a read gives up).
std::string read_to_end(int fd) {
  std::string got;
  std::array<char, 4096> chunk{};
  for (;;) {
    const ssize_t n = recv(fd, chunk.data(), chunk.size(), 0);
    if (n <= 0) {
      return got;
    }
    got.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

// As kStandIn, reading large commands in time proportional to their size.
constexpr const char* kLargeStandIn = R"(
import os, json
buf = bytearray()
while True:
    d = os.read(3, 1 << 20)
    if not d:
        break
    start = len(buf)
    buf += d
    end = buf.find(b'\0', start)
    while end >= 0:
        m = json.loads(bytes(buf[:end]))
        del buf[:end + 1]
        if m['method'] == 'Target.getTargetInfo':
            r = {'targetInfo': {'targetId': 'stand-in-1', 'type': 'browser'}}
        else:
            r = {'echo': m['method']}
        os.write(4, json.dumps({'id': m['id'], 'result': r}).encode() + b'\0')
        end = buf.find(b'\0')
)";

// A client that closes its WebSocket gets what was still being written to it, then the close
// frame, before the connection ends: also when an answer too large for the socket's buffers is
// still being written as the close comes.
TEST(BrowserPipeItest, AClientThatClosesGetsTheCloseFrameBack) {
  struct Case {
    std::string name;
    std::size_t answer_bytes;  // 0: no command before the close
  };
  const std::vector<Case> cases{{"nothing written", 0}, {"a large answer written", 24 << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runtime([&io] { io.run(); });
    EndpointLimits limits;
    limits.close_linger = 120'000ms;
    auto started =
        PipeBrowser::start(io.get_executor(), "/usr/bin/python3", {"-c", kLargeStandIn}, limits);
    ASSERT_TRUE(started.has_value()) << started.error();
    std::shared_ptr<PipeBrowser> browser = *started;
    auto id = asio::co_spawn(io, browser->identify(5'000ms), asio::use_future).get();
    EXPECT_EQ(id, std::optional<std::string>("stand-in-1"));

    UniqueFd client = connect_to(browser->endpoint().port, 60'000ms);
    ASSERT_TRUE(client);
    EXPECT_TRUE(send_all(client.get(),
                         "GET /devtools/browser/stand-in-1 HTTP/1.1\r\nHost: "
                         "127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: "
                         "dGhlIHNhbXBsZSBub25jZQ==\r\n" +
                             std::string(kBrowserKeyHeader) + ": " + browser->endpoint().key +
                             "\r\n\r\n"));
    std::string head;
    char byte = 0;
    while (!head.ends_with("\r\n\r\n") && recv(client.get(), &byte, 1, 0) == 1) {
      head.push_back(byte);
    }
    EXPECT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
    const std::array<unsigned char, 4> mask{0x11, 0x22, 0x33, 0x44};
    const auto masked_frame = [&](unsigned char opcode, const std::string& payload) {
      std::string frame{static_cast<char>(0x80 | opcode)};
      if (payload.size() < 126) {
        frame.push_back(static_cast<char>(0x80 | payload.size()));
      } else {
        frame.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8) {
          frame.push_back(static_cast<char>((payload.size() >> shift) & 0xff));
        }
      }
      frame.append(reinterpret_cast<const char*>(mask.data()), mask.size());
      for (std::size_t i = 0; i < payload.size(); ++i) {
        frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
      }
      return frame;
    };
    std::string expected_end = "\x88\x02\x03\xE8";
    if (c.answer_bytes > 0) {
      // Answered with the method's name: the answer is as large as the command, and the client
      // reads none of it before it closes.
      const std::string method(c.answer_bytes, 'M');
      EXPECT_TRUE(
          send_all(client.get(), masked_frame(0x1, Json{{"id", 7}, {"method", method}}.dump())));
      // The answer is being written once the stand-in has read the whole command: a second
      // command's answer comes after it.
      EXPECT_TRUE(test::wait_until(60'000ms, [&] {
        std::array<char, 1> peek{};
        return recv(client.get(), peek.data(), peek.size(), MSG_PEEK | MSG_DONTWAIT) == 1;
      }));
    }
    EXPECT_TRUE(send_all(client.get(), masked_frame(0x8, std::string("\x03\xE8", 2))));
    const std::string got = read_to_end(client.get());
    EXPECT_TRUE(got.ends_with(expected_end)) << got.size() << " bytes";
    EXPECT_GT(got.size(), c.answer_bytes);

    browser->close();
    browser.reset();
    work.reset();
    runtime.join();
  }
}

// The owner of a connection is looked up apart from the pages' messages: while one look waits,
// the browser's answers still come; and a connection whose owner cannot be told, or is another
// user, is closed unserved.
TEST(BrowserPipeItest, TheOwnerLookHoldsNoPagesMessages) {
  struct Case {
    std::string name;
    std::optional<std::uint32_t> owner;
    std::string status;
  };
  const std::vector<Case> cases{
      {"the person's own", static_cast<std::uint32_t>(geteuid()), "404"},
      {"not told", std::nullopt, "000"},
      {"another user's", static_cast<std::uint32_t>(geteuid() + 1), "000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runtime([&io] { io.run(); });
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    std::atomic<int> looks{0};
    EndpointLimits limits;
    limits.peer_owner = [&](const TcpConnection&) -> std::optional<std::uint32_t> {
      looks.fetch_add(1);
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return released; });
      return c.owner;
    };
    auto started =
        PipeBrowser::start(io.get_executor(), "/usr/bin/python3", {"-c", kStandIn}, limits);
    ASSERT_TRUE(started.has_value()) << started.error();
    std::shared_ptr<PipeBrowser> browser = *started;
    const BrowserEndpoint endpoint = browser->endpoint();
    const std::string key = "-H '" + std::string(kBrowserKeyHeader) + ": " + endpoint.key + "' ";
    auto status = std::async(std::launch::async,
                             [&] { return status_of(endpoint.port, "/json/version", key); });
    EXPECT_TRUE(test::wait_until(10'000ms, [&] { return looks.load() > 0; }));
    auto echoed = asio::co_spawn(
        io, browser->command("Browser.getVersion", Json::object(), 5'000ms), asio::use_future);
    const bool answered = echoed.wait_for(20s) == std::future_status::ready;
    {
      std::lock_guard guard(mutex);
      released = true;
    }
    changed.notify_all();
    EXPECT_TRUE(answered);
    if (answered) {
      auto got = echoed.get();
      EXPECT_TRUE(got.has_value() && (*got)["echo"] == "Browser.getVersion");
    }
    EXPECT_EQ(status.get(), c.status);
    EXPECT_EQ(browser->other_users_refused(), c.status == "000" ? 1u : 0u);
    browser->close();
    browser.reset();
    work.reset();
    runtime.join();
  }
}

}  // namespace
}  // namespace nrv
