#pragma once

// What the real-browser tests share: the private browser with the real Chromium and the pinned
// agent-browser helper, driven by the program that takes the steps. Chromium keeps
// its sandbox, so the browser, the helper and the step run as an unprivileged user, with an X
// display, a session bus, HOME, XDG and temporary folders of their own; every process of that
// user's session is ended after each test, asked first so that the display and the bus take
// their sockets and lock files with them. The user runs copies of the step's programs and
// helpers: it cannot always reach the build tree (a checkout inside a folder of mode 0700).

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "nrv/base/json.hpp"
#include "nrv/computer/browser_page.hpp"
#include "nrv/computer/browser_system.hpp"
#include "nrv/computer/guard.hpp"
#include "nrv/computer/secret_fields.hpp"
#include "nrv/test/fake_api_server.hpp"
#include "nrv/test/other_user_folder.hpp"
#include "nrv/test/program.hpp"
#include "nrv/test/temp_dir.hpp"
#include "nrv/test/wait.hpp"
#include "proc_listeners.hpp"

namespace nrv::real_browser {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr auto kStartLimit = 60'000ms;
inline constexpr auto kStepLimit = 120'000ms;
inline constexpr std::string_view kChromium = "/usr/lib/chromium/chromium";
// How long the session's processes get to end when asked, before they are killed.
inline constexpr auto kEndWait = 10'000ms;
// The keyring's services on a person's session bus: its secrets service and the prompters that
// ask the person for a keyring's password.
inline constexpr std::array<std::string_view, 3> kKeyringServices{
    "org.freedesktop.secrets", "org.gnome.keyring.SystemPrompter",
    "org.gnome.keyring.PrivatePrompter"};

// What a file holds; for a /proc file of a process that ends while it is read, what was read.
inline std::string read_all(const fs::path& path) { return test::read_file(path); }

// Every process of this test's session: its environment holds the marker, or (Chromium
// rewrites its process title over its environment) its command line or working folder names the
// test's home folder.
inline std::vector<pid_t> processes_of(const std::string& marker, const fs::path& home) {
  std::vector<pid_t> found;
  for (const auto& item : fs::directory_iterator("/proc")) {
    const std::string name = item.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const std::string environ = read_all(item.path() / "environ");
    const std::string cmdline = read_all(item.path() / "cmdline");
    std::error_code error;
    const std::string cwd = fs::read_symlink(item.path() / "cwd", error).native();
    const bool marked = environ.find('\0' + marker + '\0') != std::string::npos ||
                        environ.starts_with(marker + '\0');
    if (marked || cmdline.find(home.native() + "/") != std::string::npos ||
        (!error && cwd.starts_with(home.native() + "/"))) {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

// As the browser system reads them: Chromium rewrites its process title.
inline std::vector<std::string> arguments_of(pid_t pid) {
  return test::process_arguments(read_all("/proc/" + std::to_string(pid) + "/cmdline"));
}

inline bool alive(pid_t pid) {
  const std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The TCP ports on which these processes listen, from the kernel's listener rows and each
// process's socket descriptors.
inline std::set<std::uint16_t> listening_ports(const std::vector<pid_t>& pids) {
  std::optional<std::vector<test::TcpListener>> rows = test::query_tcp_listeners();
  if (!rows) {
    rows = test::parse_proc_net_tcp(read_all("/proc/net/tcp"));
  }
  std::set<std::uint64_t> inodes;
  for (pid_t pid : pids) {
    std::error_code error;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
      std::error_code link_error;
      const auto target = fs::read_symlink(fd.path(), link_error);
      if (auto inode = link_error ? std::nullopt : test::socket_inode(target.native())) {
        inodes.insert(*inode);
      }
    }
  }
  std::set<std::uint16_t> ports;
  for (const auto& row : *rows) {
    if (inodes.contains(row.inode)) {
      ports.insert(row.port);
    }
  }
  return ports;
}

// What another local user gets from a port: the HTTP status of a DevTools request (as curl
// writes it; "000" when nothing answered).
inline std::string status_as_user(const std::string& user, const std::string& group,
                                  std::uint16_t port, const std::string& path, bool upgrade,
                                  const std::vector<std::string>& headers = {}) {
  std::string command = "setpriv --reuid=" + user + " --regid=" + group +
                        " --clear-groups curl -s -o /dev/null --max-time 5 -w '%{http_code}' ";
  if (upgrade) {
    command +=
        "-H 'Connection: Upgrade' -H 'Upgrade: websocket' -H 'Sec-WebSocket-Version: 13' "
        "-H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' ";
  }
  for (const auto& header : headers) {
    command += "-H '" + header + "' ";
  }
  // A connection that stays open after its answer ends by the time limit, with curl's failure.
  command += "'http://127.0.0.1:" + std::to_string(port) + path + "' || true";
  return test::output_of(command).value_or("");
}

inline std::string status_as_other_user(std::uint16_t port, const std::string& path, bool upgrade,
                                        const std::vector<std::string>& headers = {}) {
  return status_as_user("www-data", "www-data", port, path, upgrade, headers);
}

class RealBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kChromium)) {
      GTEST_SKIP() << "Chromium is not installed";
    }
    as_other_user_ = geteuid() == 0;
    resources_ = dir_.place(NRV_RESOURCES_DIR, "resources");
    step_probe_ = dir_.place(NRV_BROWSER_STEP_PROBE, "browser_step_probe");
    relay_probe_ = dir_.place(NRV_BROWSER_RELAY_PROBE, "browser_relay_probe");
    environment_ = test::own_user_folders(home_);
    // The browser's temporary files (its singleton socket among them) stay in the test's folder.
    environment_.emplace_back("TMPDIR", (home_ / "tmp").native());
    // A desktop whose login unlocks no keyring, as a fresh Xfce session is: Chromium asks such a
    // desktop's keyring service for its storage key unless told to keep it in its profile.
    environment_.emplace_back("XDG_CURRENT_DESKTOP", "XFCE");
    environment_.emplace_back("DESKTOP_SESSION", "xfce");
    fs::create_directories(home_);
    for (const auto& [name, value] : environment_) {
      if (name.starts_with("XDG_") || name == "HOME" || name == "TMPDIR") {
        fs::create_directories(value);
      }
    }
    record_keyring_services();
    if (as_other_user_) {
      const passwd* nobody = getpwnam("nobody");
      ASSERT_NE(nobody, nullptr);
      for (const auto& item : fs::recursive_directory_iterator(home_)) {
        ASSERT_EQ(chown(item.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
      }
      ASSERT_EQ(chown(home_.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    environment_.emplace_back("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
    marker_ = "NRV_BROWSER_TEST_HOME=" + home_.native();
    environment_.emplace_back("NRV_BROWSER_TEST_HOME", home_.native());

    // The user's own display and session bus. Their output (and that of what the bus starts)
    // goes to files: were the test to end without its tear-down (an abort), they would otherwise
    // hold the test runner's output open and the runner would wait for them for ever.
    auto display_how = launch({"sh", "-c",
                               "exec Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp "
                               "3>\"$0\" 2>/dev/null",
                               (home_ / "display").native()});
    display_how.output = dir_ / "display.txt";
    display_.emplace(std::move(display_how));
    std::string display;
    ASSERT_TRUE(test::wait_until(kStartLimit, [&] {
      display = read_all(home_ / "display");
      return display.ends_with("\n");
    }));
    display_name_ = ":" + display.substr(0, display.size() - 1);
    environment_.emplace_back("DISPLAY", display_name_);
    // The bus listens in the test's folder, not where the session configuration says.
    auto bus_how =
        launch({"sh", "-c",
                "exec dbus-daemon --session --nofork --nopidfile --address=\"$1\" "
                "--print-address=3 3>\"$0\"",
                (home_ / "bus-address").native(), "unix:path=" + (home_ / "bus").native()});
    bus_how.output = dir_ / "bus.txt";
    bus_.emplace(std::move(bus_how));
    std::string bus;
    ASSERT_TRUE(test::wait_until(kStartLimit, [&] {
      bus = read_all(home_ / "bus-address");
      return bus.ends_with("\n");
    }));
    environment_.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus.substr(0, bus.size() - 1));
  }

  void TearDown() override {
    // The browser, its helpers and the helper's background process: everything of this session
    // but the display and the bus, which their holders end after it (asked first as well). Asked
    // to end, so that each removes what it made; killed when it does not.
    const auto session = [&] {
      std::vector<pid_t> found;
      for (pid_t pid : processes_of(marker_, home_)) {
        if (alive(pid) && (!display_ || pid != display_->pid()) && (!bus_ || pid != bus_->pid())) {
          found.push_back(pid);
        }
      }
      return found;
    };
    for (const int signal : {SIGTERM, SIGKILL}) {
      // Again, for what was started while the first were signalled.
      for (int round = 0; round < 3; ++round) {
        for (pid_t pid : session()) {
          kill(pid, signal);
        }
      }
      if (test::wait_until(signal == SIGTERM ? kEndWait : kStartLimit,
                           [&] { return session().empty(); })) {
        break;
      }
    }
  }

  // The keyring's services that the session bus starts on request (its secrets service, its
  // prompters), each started through a recorder that notes its name in keyring_services_asked()
  // before it runs the service itself. The user's own service folder comes before the system's.
  void record_keyring_services() {
    const fs::path recorder = home_ / "keyring-service-recorder";
    std::ofstream(recorder) << "#!/bin/sh\n"
                               "echo \"$1\" >> \"$0.asked\"\n"
                               "shift\n"
                               "exec \"$@\"\n";
    fs::permissions(recorder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    const fs::path services = home_ / "data" / "dbus-1" / "services";
    fs::create_directories(services);
    for (const std::string_view service : kKeyringServices) {
      const std::string name(service);
      const std::string system =
          read_all(fs::path("/usr/share/dbus-1/services") / (name + ".service"));
      const std::size_t exec = system.find("\nExec=");
      if (exec == std::string::npos) {
        continue;
      }
      const std::size_t end = system.find('\n', exec + 1);
      const std::string command =
          system.substr(exec + 6, end == std::string::npos ? std::string::npos : end - exec - 6);
      std::ofstream(services / (name + ".service"))
          << "[D-BUS Service]\nName=" << name << "\nExec=/bin/sh " << recorder.native() << " "
          << name << " " << command << "\n";
    }
  }

  // The keyring services the session bus started for this test, in order.
  std::vector<std::string> keyring_services_asked() const {
    std::vector<std::string> names;
    std::istringstream lines(read_all(home_ / "keyring-service-recorder.asked"));
    for (std::string line; std::getline(lines, line);) {
      names.push_back(line);
    }
    return names;
  }

  test::Launch launch(std::vector<std::string> arguments, bool as_root = false) {
    test::Launch how;
    if (as_other_user_ && !as_root) {
      how.arguments = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    }
    how.arguments.insert(how.arguments.end(), arguments.begin(), arguments.end());
    how.environment = environment_;
    how.unset = {"AGENT_BROWSER_PATH", "XAUTHORITY"};
    how.folder = home_;
    return how;
  }

  // One browser step of a program of its own that quits after it, as root when asked; its JSON
  // line.
  Json step_alone(bool as_root) {
    const fs::path output = dir_ / ("step-" + std::to_string(++steps_) + ".txt");
    auto how = launch({step_probe_.native(), resources_.native()}, as_root);
    how.output = output;
    test::Program probe(std::move(how));
    const auto status = probe.wait_status(kStepLimit);
    EXPECT_TRUE(status.has_value());
    // The answer is the last line; log records come before it.
    const std::string text = read_all(output);
    const auto line_start = text.rfind("\n{");
    auto json = read_json(text.starts_with("{") && line_start == std::string::npos
                              ? text
                              : text.substr(line_start == std::string::npos ? 0 : line_start + 1));
    EXPECT_TRUE(json.has_value()) << text;
    return json ? *json : Json();
  }

  // The program that takes this test's steps one after another, as the application does, with
  // its one private browser; started by the first step.
  void start_program() {
    const fs::path fifo = dir_ / ("steps-" + std::to_string(++programs_));
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    if (as_other_user_) {
      const passwd* nobody = getpwnam("nobody");
      ASSERT_EQ(chown(fifo.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    program_output_ = dir_ / ("program-" + std::to_string(programs_) + ".txt");
    auto how = launch({step_probe_.native(), resources_.native(), "--serve", fifo.native()});
    how.output = program_output_;
    program_.emplace(std::move(how));
    fifo_ = fifo;
    answers_ = 0;
  }

  // The program's answer to one request.
  Json ask_program(const Json& request) {
    if (!program_) {
      start_program();
    }
    { std::ofstream(fifo_) << request.dump() << "\n"; }
    const std::size_t wanted = ++answers_;
    std::string said;
    std::vector<std::string> answers;
    const bool answered = test::wait_until(kStepLimit, [&] {
      said = read_all(program_output_);
      answers.clear();
      // A long answer (a picture) may be read while it is still being written: only whole
      // lines count.
      std::istringstream lines(said.substr(0, said.rfind('\n') + 1));
      for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("ANSWER ")) {
          answers.push_back(line.substr(7));
        }
      }
      return answers.size() >= wanted;
    });
    EXPECT_TRUE(answered) << request.dump() << "\n" << said;
    if (!answered) {
      return Json();
    }
    auto json = read_json(answers[wanted - 1]);
    EXPECT_TRUE(json.has_value()) << said;
    return json ? *json : Json();
  }

  // The program quits as the application's Quit ends it, and is gone.
  void quit_program() {
    if (!program_) {
      return;
    }
    { std::ofstream(fifo_) << "quit\n"; }
    EXPECT_TRUE(program_->wait_status(kStepLimit).has_value());
    program_.reset();
  }

  // One step that makes sure of the browser and reads its page's address; {"port", "id",
  // "url"} or {"error"}.
  Json step(bool as_root = false) {
    if (as_root) {
      return step_alone(as_root);
    }
    return ask_program(Json{{"session", true}});
  }

  // One browser_page step with these arguments; its outcome {"text", "isError", ...}.
  Json page_step(const Json& arguments, bool stop_in_step = false) {
    return ask_program(Json{{"page", arguments}, {"stop", stop_in_step}});
  }

  // One acting browser_page step; its outcome.
  Json act(Json arguments) {
    arguments["op"] = "act";
    return page_step(arguments);
  }

  // The pages written into a site's folder.
  static void write_pages(const fs::path& site,
                          const std::vector<std::pair<std::string, std::string>>& pages) {
    fs::create_directories(site);
    for (const auto& [name, content] : pages) {
      std::ofstream(site / name) << content;
    }
  }

  // The port a test site's server says it serves on ("port 41234") in its output.
  static std::string served_port(const fs::path& output) {
    std::smatch match;
    std::string said;
    const std::regex serving("port ([0-9]+)");
    EXPECT_TRUE(test::wait_until(kStartLimit, [&] {
      said = read_all(output);
      return std::regex_search(said, match, serving);
    }));
    return match[1].str();
  }

  // A folder of test pages served on 127.0.0.1 by the unprivileged user; the site's address.
  std::string serve(const std::vector<std::pair<std::string, std::string>>& pages) {
    const fs::path site = home_ / "site";
    write_pages(site, pages);
    auto how = launch({"/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                       "--directory", site.native()});
    how.output = dir_ / "site.txt";
    site_.emplace(std::move(how));
    return "http://127.0.0.1:" + served_port(dir_ / "site.txt");
  }

  // The relay probe against the fake web app, run by the unprivileged user, with these
  // variables added to its environment; its output goes to relay.txt.
  test::Program start_relay(const test::FakeApiServer& server,
                            const test::Environment& extra = {}) {
    auto how = launch({relay_probe_.native(), resources_.native(), server.base_url(), "20"});
    how.environment.insert(how.environment.end(), extra.begin(), extra.end());
    how.output = dir_ / "relay.txt";
    return test::Program(std::move(how));
  }

  // Ends the relay as the application's quit does, letting go of any poll the stand-in holds.
  void end_relay(test::FakeApiServer& server, test::Program& relay) {
    server.release_all();
    ASSERT_EQ(kill(relay.pid(), SIGTERM), 0);
    EXPECT_TRUE(relay.wait_status(kStepLimit).has_value()) << read_all(dir_ / "relay.txt");
  }

  // One browser_page command through the relay; its posted result. An acting step that asks for
  // the person's approval is approved for the target it showed.
  Json relay_step(test::FakeApiServer& server, const Json& arguments) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    Json sent{{"id", "command-" + std::to_string(++steps_)},
              {"tool", "browser_page"},
              {"args", arguments},
              {"deadlineAt", now + kStepLimit.count()}};
    for (int tries = 0; tries < 2; ++tries) {
      server.script("poll", test::Answer::json(200, Json{{"command", sent}}));
      const std::size_t n = server.requests("result").size() + 1;
      if (!server.wait_for_requests("result", n, kStepLimit)) {
        ADD_FAILURE() << arguments.dump() << " got no answer\n" << read_all(dir_ / "relay.txt");
        return Json();
      }
      const Json posted = server.requests("result").at(n - 1).json();
      if (!posted.contains("needsApproval")) {
        return posted;
      }
      sent["approvedTarget"] = posted["needsApproval"]["targetHash"];
    }
    ADD_FAILURE() << "approved and still asked";
    return Json();
  }

  // One browser_page command through the relay, approved for `approved` when given; its posted
  // result, an approval request among them.
  Json relay_once(test::FakeApiServer& server, const Json& arguments,
                  const std::optional<Json>& approved = std::nullopt) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    Json sent{{"id", "command-" + std::to_string(++steps_)},
              {"tool", "browser_page"},
              {"args", arguments},
              {"deadlineAt", now + kStepLimit.count()}};
    if (approved) {
      sent["approvedTarget"] = *approved;
    }
    server.script("poll", test::Answer::json(200, Json{{"command", sent}}));
    const std::size_t n = server.requests("result").size() + 1;
    if (!server.wait_for_requests("result", n, kStepLimit)) {
      ADD_FAILURE() << arguments.dump() << " got no answer\n" << read_all(dir_ / "relay.txt");
      return Json();
    }
    return server.requests("result").at(n - 1).json();
  }

  // An HTTPS site of the test's own on 127.0.0.1 with a certificate no one vouches for, serving
  // these pages; its address.
  std::string serve_self_signed(const std::vector<std::pair<std::string, std::string>>& pages) {
    const fs::path site = home_ / "tls-site";
    write_pages(site, pages);
    std::ofstream(home_ / "tls-server.py")
        << "import functools, http.server, ssl, sys\n"
           "handler = functools.partial(http.server.SimpleHTTPRequestHandler, "
           "directory=sys.argv[3])\n"
           "server = http.server.HTTPServer(('127.0.0.1', 0), handler)\n"
           "context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
           "context.load_cert_chain(sys.argv[1], sys.argv[2])\n"
           "server.socket = context.wrap_socket(server.socket, server_side=True)\n"
           "print('port', server.server_port, flush=True)\n"
           "server.serve_forever()\n";
    const fs::path cert = home_ / "tls-cert.pem";
    const fs::path key = home_ / "tls-key.pem";
    auto make = launch({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                        key.native(), "-out", cert.native(), "-days", "2", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1"},
                       true);
    make.output = dir_ / "openssl.txt";
    test::Program openssl(std::move(make));
    const auto made = openssl.wait_status(kStartLimit);
    EXPECT_TRUE(made && *made == 0) << read_all(dir_ / "openssl.txt");
    if (as_other_user_) {
      const passwd* nobody = getpwnam("nobody");
      for (const fs::path& path : {cert, key, home_ / "tls-server.py"}) {
        EXPECT_EQ(chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
      }
    }
    auto how = launch({"/usr/bin/python3", "-u", (home_ / "tls-server.py").native(), cert.native(),
                       key.native(), site.native()});
    how.output = dir_ / "tls-site.txt";
    tls_site_.emplace(std::move(how));
    return "https://127.0.0.1:" + served_port(dir_ / "tls-site.txt");
  }

  fs::path data_dir() const { return home_ / "data" / "ai.norvessa.desktop" / "browser"; }

  // The browser processes of this profile (not Chromium's helper processes).
  std::vector<pid_t> browsers() const {
    std::vector<pid_t> found;
    const std::string profile_arg = "--user-data-dir=" + (data_dir() / "chrome-profile").native();
    for (pid_t pid : processes_of(marker_, home_)) {
      const auto arguments = arguments_of(pid);
      bool helper = false;
      bool ours = false;
      for (const auto& argument : arguments) {
        helper = helper || argument.starts_with("--type=");
        ours = ours || argument == profile_arg;
      }
      if (alive(pid) && !arguments.empty() && arguments[0] == kChromium && ours && !helper) {
        found.push_back(pid);
      }
    }
    return found;
  }

  // The browser helper's processes of this run (the step's and its background one).
  std::vector<pid_t> browser_helpers() const {
    std::vector<pid_t> found;
    for (pid_t pid : processes_of(marker_, home_)) {
      std::error_code error;
      const auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
      if (!error && exe.filename() == "agent-browser" && alive(pid)) {
        found.push_back(pid);
      }
    }
    return found;
  }

  test::OtherUserFolder dir_;
  fs::path home_ = dir_ / "home";
  fs::path resources_;
  fs::path step_probe_;
  fs::path relay_probe_;
  bool as_other_user_ = false;
  test::Environment environment_;
  std::string marker_;
  std::optional<test::Program> display_;
  std::string display_name_;
  std::optional<test::Program> bus_;
  std::optional<test::Program> site_;
  std::optional<test::Program> tls_site_;
  int steps_ = 0;
  // The program that takes the steps, and where its requests and answers go.
  std::optional<test::Program> program_;
  fs::path fifo_;
  fs::path program_output_;
  std::size_t answers_ = 0;
  int programs_ = 0;
};

// The same address with "localhost" for 127.0.0.1: the same server, as another origin.
inline std::string on_localhost(std::string url) {
  url.replace(url.find("127.0.0.1"), 9, "localhost");
  return url;
}

// The ref of the element with this role and name in a snapshot's text.
inline std::string ref_of(const std::string& snapshot, const std::string& role,
                          const std::string& name) {
  std::smatch match;
  const std::regex line(role + " \"" + name + "\"[^\n]*[\\[ ]ref=(e[0-9]+)\\]");
  return std::regex_search(snapshot, match, line) ? "@" + match[1].str() : "";
}

}  // namespace nrv::real_browser
