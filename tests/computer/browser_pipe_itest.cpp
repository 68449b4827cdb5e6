// The private browser's pipe and endpoint with a stand-in browser that speaks DevTools on its
// descriptors 3 and 4: the program's own commands go over the pipe, the endpoint tells nothing
// to a request without the key, and the browser ends when the pipe closes.

#include <signal.h>

#include <gtest/gtest.h>

#include <expected>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "browser/browser_pipe.hpp"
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

}  // namespace
}  // namespace nrv
