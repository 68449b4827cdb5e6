// The browser system of this computer: DevTools checks against a fake server on 127.0.0.1,
// port owners with real listeners in child processes, process details, and the detached launch.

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

#include <boost/asio/io_context.hpp>

#include "async_run.hpp"
#include "nrv/computer/browser_system.hpp"
#include "nrv/test/fake_api_server.hpp"
#include "nrv/test/program.hpp"
#include "nrv/test/temp_dir.hpp"
#include "nrv/test/wait.hpp"

namespace nrv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Answer;
using test::FakeApiServer;

constexpr auto kLimit = 10'000ms;

std::uint16_t unused_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

class DevtoolsItest : public ::testing::Test {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return test::run_until_done(io_, std::move(work));
  }

  FakeApiServer server_;
  boost::asio::io_context io_;
};

TEST_F(DevtoolsItest, ProductAndBrowserId) {
  const std::uint16_t port = server_.port();
  const std::string prefix = "ws://127.0.0.1:" + std::to_string(port) + "/devtools/browser/";
  struct Case {
    const char* name;
    Answer answer;
    std::optional<std::string> product;
    std::optional<std::string> id;
  };
  const std::string long_id(65, 'a');
  const std::string longest_id(64, 'a');
  const std::vector<Case> cases = {
      {"chrome",
       Answer::json(200, {{"Browser", "Chrome/120.0"}, {"webSocketDebuggerUrl", prefix + "b-1"}}),
       "Chrome/120.0", "b-1"},
      {"edge", Answer::json(200, {{"Browser", "Edg/120"}, {"webSocketDebuggerUrl", prefix + "X9"}}),
       "Edg/120", "X9"},
      {"headless and chromium count",
       Answer::json(404, {{"Browser", "HeadlessChrome/1"}, {"webSocketDebuggerUrl", prefix + "z"}}),
       "HeadlessChrome/1", "z"},
      {"another product",
       Answer::json(200, {{"Browser", "Firefox/120"}, {"webSocketDebuggerUrl", prefix + "b"}}),
       std::nullopt, "b"},
      {"empty product",
       Answer::json(200, {{"Browser", ""}, {"webSocketDebuggerUrl", prefix + "b"}}), std::nullopt,
       "b"},
      {"host name instead of the address",
       Answer::json(200, {{"Browser", "Chromium/1"},
                          {"webSocketDebuggerUrl",
                           "ws://localhost:" + std::to_string(port) + "/devtools/browser/b"}}),
       "Chromium/1", std::nullopt},
      {"another port",
       Answer::json(200, {{"Browser", "Chrome/1"},
                          {"webSocketDebuggerUrl", "ws://127.0.0.1:1/devtools/browser/b"}}),
       "Chrome/1", std::nullopt},
      {"nothing after the prefix",
       Answer::json(200, {{"Browser", "Chrome/1"}, {"webSocketDebuggerUrl", prefix}}), "Chrome/1",
       std::nullopt},
      {"a dot in the id",
       Answer::json(200, {{"Browser", "Chrome/1"}, {"webSocketDebuggerUrl", prefix + "a.b"}}),
       "Chrome/1", std::nullopt},
      {"64 characters",
       Answer::json(200, {{"Browser", "Chrome/1"}, {"webSocketDebuggerUrl", prefix + longest_id}}),
       "Chrome/1", longest_id},
      {"65 characters",
       Answer::json(200, {{"Browser", "Chrome/1"}, {"webSocketDebuggerUrl", prefix + long_id}}),
       "Chrome/1", std::nullopt},
      {"no Browser", Answer::json(200, {{"webSocketDebuggerUrl", prefix + "b"}}), std::nullopt,
       std::nullopt},
      {"HTML", Answer::html(200, "<html>Chrome/1</html>"), std::nullopt, std::nullopt},
      {"chunked",
       Answer::json(200, {{"Browser", "Chrome/2"}, {"webSocketDebuggerUrl", prefix + "c"}})
           .chunked(),
       "Chrome/2", "c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set_fallback("/json/version", c.answer);
    EXPECT_EQ(run(chrome_product_on_port(port)), c.product);
    EXPECT_EQ(run(devtools_browser_id(port)), c.id);
  }
}

TEST_F(DevtoolsItest, NoAnswerInTimeOrNoListenerGivesNothing) {
  const std::uint16_t port = server_.port();
  server_.set_fallback("/json/version", Answer::json(200, {{"Browser", "Chrome/1"}}).hold());
  EXPECT_EQ(run(chrome_product_on_port(port, 50ms)), std::nullopt);
  server_.release_all();
  EXPECT_EQ(run(chrome_product_on_port(unused_port())), std::nullopt);
}

TEST_F(DevtoolsItest, NoProxyIsEverUsed) {
  test::ScopedEnv http("http_proxy", "http://127.0.0.1:1");
  test::ScopedEnv all("ALL_PROXY", "http://127.0.0.1:1");
  server_.set_fallback("/json/version",
                       Answer::json(200, {{"Browser", "Chrome/1"},
                                          {"webSocketDebuggerUrl",
                                           "ws://127.0.0.1:" + std::to_string(server_.port()) +
                                               "/devtools/browser/p"}}));
  EXPECT_EQ(run(devtools_browser_id(server_.port())), "p");
}

TEST_F(DevtoolsItest, OnlyBlankPagesAreClosedOneAfterTheOther) {
  server_.set_fallback(
      "/json/list",
      Answer::json(200, Json::array({
                            {{"type", "page"}, {"url", "about:blank"}, {"id", "A1"}},
                            {{"type", "page"}, {"url", "https://example.com/"}, {"id", "B2"}},
                            {{"type", "iframe"}, {"url", "about:blank"}, {"id", "C3"}},
                            {{"type", "page"}, {"url", "chrome://newtab/"}, {"id", "D4"}},
                            {{"type", "page"}, {"url", "chrome://new-tab-page/"}, {"id", "E-5"}},
                            {{"type", "page"}, {"url", "chrome://new-tab-page/"}, {"id", ""}},
                        })));
  server_.set_fallback("/json/close/A1", Answer::text(200, "Target is closing"));
  server_.set_fallback("/json/close/D4", Answer::drop());
  run(close_new_tab_pages(server_.port()));
  std::vector<std::string> closes;
  for (const auto& request : server_.all_requests()) {
    if (request.path.starts_with("/json/close/")) {
      closes.push_back(request.path);
    }
  }
  EXPECT_EQ(closes, (std::vector<std::string>{"/json/close/A1", "/json/close/D4"}));
  for (const auto& request : server_.all_requests()) {
    EXPECT_EQ(request.method, "GET");
  }
}

TEST_F(DevtoolsItest, TheLastPageIsNeverClosed) {
  // A fresh browser's only window shows its new-tab page; closing it would end the browser.
  struct Case {
    const char* name;
    Json list;
    std::vector<std::string> closed;
  };
  const auto page = [](const char* url, const char* id) {
    return Json{{"type", "page"}, {"url", url}, {"id", id}};
  };
  const std::vector<Case> cases = {
      {"one new-tab page",
       Json::array({page("chrome://newtab/", "N1"),
                    {{"type", "browser_ui"}, {"url", "chrome://x/"}, {"id", "U"}}}),
       {}},
      {"only blank pages",
       Json::array({page("about:blank", "A1"), page("chrome://newtab/", "N2")}),
       {"N2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApiServer server;
    server.set_fallback("/json/list", Answer::json(200, c.list));
    run(close_new_tab_pages(server.port()));
    std::vector<std::string> closed;
    for (const auto& request : server.all_requests()) {
      if (request.path.starts_with("/json/close/")) {
        closed.push_back(request.path.substr(12));
      }
    }
    EXPECT_EQ(closed, c.closed);
  }
}

TEST_F(DevtoolsItest, BadPageListClosesNothing) {
  for (Answer answer :
       {Answer::json(200, {{"type", "page"}}),
        Answer::json(200, Json::array({{{"type", "page"}, {"url", "about:blank"}, {"id", "A"}},
                                       {{"type", "page"}, {"url", "about:blank"}}})),
        Answer::html(200, "no")}) {
    server_.set_fallback("/json/list", answer);
    run(close_new_tab_pages(server_.port()));
  }
  for (const auto& request : server_.all_requests()) {
    EXPECT_FALSE(request.path.starts_with("/json/close/"));
  }
}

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

TEST(BrowserSystemItest, OwnerOfAPortWithRealListeners) {
  test::TempDir dir;
  auto system = make_browser_system(Platform::Linux);
  boost::asio::io_context io;
  auto owner = [&](std::uint16_t port) {
    return test::run_until_done(io, system->port_owner_pid(port));
  };
  const std::uint16_t port = unused_port();
  const std::string p = std::to_string(port);
  EXPECT_TRUE(system->port_is_free(port));
  {
    Listener one(dir, {"127.0.0.1:" + p, "0.0.0.0:" + p});
    EXPECT_EQ(owner(port), static_cast<std::uint32_t>(one.pid()));
    EXPECT_FALSE(system->port_is_free(port));

    auto info = test::run_until_done(io, system->process_info(one.pid()));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->image_path, fs::canonical(NRV_PROCESS_PROBE).native());
    EXPECT_EQ(info->arguments,
              (std::vector<std::string>{"listen", "127.0.0.1:" + p, "0.0.0.0:" + p}));
    auto lines = test::run_until_done(io, system->browser_command_lines());
    const std::string line =
        std::string(NRV_PROCESS_PROBE) + " listen 127.0.0.1:" + p + " 0.0.0.0:" + p;
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end());
  }
  {
    Listener first(dir, {"127.0.0.1:" + p});
    Listener second(dir, {"0.0.0.0:" + p});
    EXPECT_EQ(owner(port), std::nullopt);
  }
  {
    Listener elsewhere(dir, {"127.0.0.2:" + p});
    EXPECT_EQ(owner(port), std::nullopt);
    EXPECT_TRUE(system->port_is_free(port));
  }
  EXPECT_EQ(test::run_until_done(io, system->process_info(0)), std::nullopt);
}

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
  const auto queried = query_tcp_listeners();
  std::ifstream in("/proc/net/tcp");
  const std::string table((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto printed = parse_proc_net_tcp(table);
  ASSERT_TRUE(queried.has_value());
  for (const auto& made : sockets) {
    SCOPED_TRACE(made.port);
    auto rows_at = [&](const std::vector<TcpListener>& rows) {
      std::vector<TcpListener> found;
      std::copy_if(rows.begin(), rows.end(), std::back_inserter(found),
                   [&](const TcpListener& row) { return row.port == made.port; });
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

std::map<std::string, std::string> read_report(const fs::path& file) {
  std::map<std::string, std::string> report;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const auto split = line.find_first_of(" =");
    report[line.substr(0, split)] = line.substr(split + 1);
  }
  return report;
}

TEST(BrowserSystemItest, DetachedLaunchOutlivesItsStarter) {
  test::TempDir dir;
  const fs::path report_file = dir / "report.txt";
  test::Program starter(
      {.arguments = {NRV_BROWSER_LAUNCH_PROBE, NRV_PROCESS_PROBE, "report", report_file.native()}});
  const auto status = starter.wait_status(kLimit);
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);

  ASSERT_TRUE(test::wait_until(kLimit, [&] { return fs::exists(report_file); }));
  auto report = read_report(report_file);
  const pid_t pid = std::stoi(report["pid"]);
  EXPECT_EQ(report["sid"], report["pid"]);  // a session of its own
  EXPECT_NE(std::stoi(report["ppid"]), starter.pid());
  // Descriptors 0 to 2 only, all on the null device.
  std::map<std::string, std::string> fds;
  for (const auto& [key, value] : report) {
    if (!key.empty() && std::isdigit(static_cast<unsigned char>(key[0]))) {
      fds[key] = value;
    }
  }
  EXPECT_EQ(fds, (std::map<std::string, std::string>{
                     {"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}}));
  // It runs on after its starter ended, and it is no child of ours to reap.
  EXPECT_EQ(kill(pid, 0), 0);
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  kill(pid, SIGKILL);
}

TEST(BrowserSystemItest, LaunchOfAMissingProgramFails) {
  test::TempDir dir;
  auto system = make_browser_system(Platform::Linux);
  auto launched = system->launch_browser(dir / "no-browser", {"--x"});
  ASSERT_FALSE(launched.has_value());
  EXPECT_EQ(launched.error(), "The browser couldn't be started.");
}

}  // namespace
}  // namespace nrv
