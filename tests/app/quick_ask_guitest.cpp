// Quick ask on a real X display: the program itself runs against a local web app, and a person's
// Alt+Space is played with xdotool (through the X test extension, as a keyboard would send it).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "nrv/test/fake_api_server.hpp"
#include "nrv/test/temp_dir.hpp"

extern char** environ;

namespace nrv::app {
namespace {

using namespace std::chrono_literals;

// Only guards against a hang.
constexpr auto kGuiWait = 30s;
constexpr auto kPollEvery = 20ms;
// Room for a wrong re-show to happen after a hide; no correct run waits on it.
constexpr auto kSettle = 300ms;

std::string page(const std::string& title) {
  return "<!doctype html><html><head><title>" + title + "</title></head><body>" + title +
         "</body></html>";
}

// Starts the program with its own home and XDG folders under `home`, and `extra` variables.
pid_t spawn(const std::vector<std::string>& arguments, const std::filesystem::path& home,
            const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> all = arguments;
  std::vector<char*> argv;
  for (auto& argument : all) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  std::vector<std::pair<std::string, std::string>> own{
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"XDG_DATA_HOME", (home / "data").string()},
      {"XDG_STATE_HOME", (home / "state").string()},
      {"XDG_CACHE_HOME", (home / "cache").string()},
      {"XDG_RUNTIME_DIR", (home / "runtime").string()},
  };
  own.insert(own.end(), extra.begin(), extra.end());
  std::filesystem::create_directories(home / "runtime");
  std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string variable = *entry;
    const std::string name = variable.substr(0, variable.find('='));
    if (std::none_of(own.begin(), own.end(), [&](const auto& o) { return o.first == name; })) {
      variables.push_back(variable);
    }
  }
  for (const auto& [name, value] : own) {
    variables.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  for (auto& variable : variables) {
    envp.push_back(variable.data());
  }
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data());
  return failed == 0 ? pid : -1;
}

// The standard output of a command, or nothing when it failed.
std::optional<std::string> output_of(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return std::nullopt;
  }
  std::string out;
  std::array<char, 4096> buffer{};
  while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
    out.append(buffer.data(), n);
  }
  return ::pclose(pipe) == 0 ? std::optional(out) : std::nullopt;
}

template <class Check>
bool wait_until(Check check) {
  const auto give_up = std::chrono::steady_clock::now() + kGuiWait;
  while (!check()) {
    if (std::chrono::steady_clock::now() >= give_up) {
      return false;
    }
    std::this_thread::sleep_for(kPollEvery);
  }
  return true;
}

// The id of the mapped window with exactly this title, if any.
std::optional<std::string> shown_window(const std::string& title) {
  auto found = output_of("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null");
  if (!found || found->empty()) {
    return std::nullopt;
  }
  return found->substr(0, found->find('\n'));
}

// Global keys belong to one program per display: tests that take them hold this lock.
class DisplayKeysLock {
 public:
  DisplayKeysLock() {
    std::string display = std::getenv("DISPLAY");
    std::replace(display.begin(), display.end(), '/', '_');
    fd_ = ::open(("/tmp/nrv-global-keys" + display + ".lock").c_str(), O_CREAT | O_RDWR, 0600);
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_EX);
    }
  }
  ~DisplayKeysLock() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  DisplayKeysLock(const DisplayKeysLock&) = delete;
  DisplayKeysLock& operator=(const DisplayKeysLock&) = delete;

 private:
  int fd_ = -1;
};

class Program {
 public:
  explicit Program(pid_t pid) : pid_(pid) {}
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      if (!wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; })) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

 private:
  pid_t pid_;
};

bool have_desktop() {
  return std::getenv("DISPLAY") != nullptr && std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr;
}

TEST(QuickAskGuiTest, AltSpaceOpensQuickAskPressedAgainHidesItAndLosingFocusHidesIt) {
  if (!have_desktop()) {
    GTEST_SKIP() << "needs a display and a session bus: run under dbus-run-session xvfb-run";
  }
  DisplayKeysLock keys;
  nrv::test::FakeApiServer server;
  server.set_fallback("/dashboard", nrv::test::Answer::html(200, page("Dashboard")));
  server.set_fallback("/dashboard/task-engine/chat", nrv::test::Answer::html(200, page("Chat")));
  nrv::test::TempDir dir;
  Program program(spawn({NRV_APP_PROGRAM}, dir / "home",
                        {{"NORVESSA_URL", server.base_url() + "/dashboard"},
                         {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}}));

  // The shortcuts are registered in the same set-up step that builds the main window.
  std::optional<std::string> main;
  ASSERT_TRUE(wait_until([&] { return (main = shown_window("Norvessa")).has_value(); }))
      << "the main window did not show";
  ASSERT_FALSE(shown_window("Quick ask"));

  ASSERT_TRUE(output_of("xdotool key alt+space"));
  std::optional<std::string> quick_ask;
  ASSERT_TRUE(wait_until([&] { return (quick_ask = shown_window("Quick ask")).has_value(); }))
      << "Alt+Space did not open Quick ask";
  // Centred on the screen's work area (no panels on this display).
  const auto geometry = output_of("xdotool getwindowgeometry " + *quick_ask);
  ASSERT_TRUE(geometry);
  EXPECT_NE(geometry->find("Position: 620,280"), std::string::npos) << *geometry;
  EXPECT_NE(geometry->find("Geometry: 680x520"), std::string::npos) << *geometry;
  ASSERT_TRUE(server.wait_for_requests("/dashboard/task-engine/chat", 1,
                                       std::chrono::duration_cast<std::chrono::milliseconds>(
                                           kGuiWait)));

  // The key grab of the shortcut itself must not count as the window losing the focus: pressed
  // again, Quick ask hides and stays hidden.
  ASSERT_TRUE(output_of("xdotool key alt+space"));
  EXPECT_TRUE(wait_until([&] { return !shown_window("Quick ask"); }))
      << "pressed again, Quick ask did not hide";
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(shown_window("Quick ask")) << "Quick ask came back after hiding";

  // Shown once more, then the focus goes to the main window: Quick ask gets out of the way.
  ASSERT_TRUE(output_of("xdotool key alt+space"));
  ASSERT_TRUE(wait_until([&] { return shown_window("Quick ask").has_value(); }));
  ASSERT_TRUE(output_of("xdotool windowfocus " + *main));
  EXPECT_TRUE(wait_until([&] { return !shown_window("Quick ask"); }))
      << "Quick ask stayed after losing the focus";
}

TEST(QuickAskGuiTest, AltSpaceHeldByAnotherProgramIsReportedAndSetUpGoesOn) {
  if (!have_desktop()) {
    GTEST_SKIP() << "needs a display and a session bus: run under dbus-run-session xvfb-run";
  }
  DisplayKeysLock keys;
  nrv::test::FakeApiServer server;
  server.set_fallback("/dashboard", nrv::test::Answer::html(200, page("Dashboard")));
  nrv::test::TempDir dir;
  const std::vector<std::pair<std::string, std::string>> variables{
      {"NORVESSA_URL", server.base_url() + "/dashboard"}, {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}};
  // Two separate users' worth of folders: neither hands over to the other.
  Program first(spawn({NRV_APP_PROGRAM}, dir / "first", variables));
  ASSERT_TRUE(wait_until([&] { return shown_window("Norvessa").has_value(); }));
  Program second(spawn({NRV_APP_PROGRAM}, dir / "second", variables));

  const auto log = dir / "second" / "state" / "ai.norvessa.desktop" / "logs" / "Norvessa.log";
  std::string text;
  ASSERT_TRUE(wait_until([&] {
    std::error_code ec;
    if (!std::filesystem::exists(log, ec)) {
      return false;
    }
    text = nrv::test::read_file(log);
    return text.find("quick ask shortcut: ") != std::string::npos &&
           text.find("talk shortcut: ") != std::string::npos;
  })) << text;
  EXPECT_NE(text.find("[norvessa_desktop_lib][WARN] quick ask shortcut: Alt+Space is already "
                      "registered"),
            std::string::npos)
      << text;
  // The second program's set-up went on past the shortcuts: its main window stays up.
  const auto windows = output_of("xdotool search --onlyvisible --name '^Norvessa$'");
  ASSERT_TRUE(windows);
  EXPECT_EQ(std::count(windows->begin(), windows->end(), '\n'), 2) << *windows;
}

}  // namespace
}  // namespace nrv::app
