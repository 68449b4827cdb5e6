// Quit chosen as a person's click reaches it: through the tray indicator's menu exported on the
// session bus (com.canonical.dbusmenu), which is what the panel calls when the item is clicked.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "nrv/test/temp_dir.hpp"

extern char** environ;

namespace nrv::app {
namespace {

using namespace std::chrono_literals;

// Only guards against a hang.
constexpr auto kGuiWait = 20s;
constexpr auto kPollEvery = 20ms;

// Starts the program with its own home and XDG folders under `home`.
pid_t spawn(const std::vector<std::string>& arguments, const std::filesystem::path& home) {
  std::vector<std::string> all = arguments;
  std::vector<char*> argv;
  for (auto& argument : all) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  const std::vector<std::pair<std::string, std::string>> own{
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"XDG_DATA_HOME", (home / "data").string()},
      {"XDG_CACHE_HOME", (home / "cache").string()},
      {"XDG_RUNTIME_DIR", (home / "runtime").string()},
  };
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

// Starts the probe, chooses Quit in its indicator menu; the exit code and the time it took.
void quit_through_the_indicator(const std::vector<std::string>& mode, int& code,
                                std::chrono::steady_clock::duration& took) {
  nrv::test::TempDir dir;
  std::vector<std::string> arguments{NRV_TRAY_PROBE, dir.path().string()};
  arguments.insert(arguments.end(), mode.begin(), mode.end());
  const pid_t probe = spawn(arguments, dir / "home");
  ASSERT_GT(probe, 0);
  std::string bus_name;
  ASSERT_TRUE(wait_until([&] {
    std::ifstream in(dir / "ready");
    return static_cast<bool>(std::getline(in, bus_name)) && !bus_name.empty();
  })) << "the probe did not start";

  // The menu object of the indicator, and the dbusmenu id of "Quit Norvessa" in its layout.
  const std::string menu_path = "/org/ayatana/NotificationItem/nrv_tray/Menu";
  std::optional<std::string> layout;
  ASSERT_TRUE(wait_until([&] {
    layout = output_of("gdbus call --session --dest " + bus_name + " --object-path " +
                       menu_path + " --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]' 2>&1");
    return layout && layout->find("Quit Norvessa") != std::string::npos;
  })) << (layout ? *layout : "no layout");
  std::smatch found;
  ASSERT_TRUE(std::regex_search(*layout, found,
                                std::regex(R"(\((\d+), \{[^}]*'label': <'Quit Norvessa'>)")))
      << *layout;

  const auto clicked = std::chrono::steady_clock::now();
  ASSERT_TRUE(output_of("gdbus call --session --dest " + bus_name + " --object-path " +
                        menu_path + " --method com.canonical.dbusmenu.Event -- " +
                        found[1].str() + " clicked '<0>' 0 2>&1"));
  int status = -1;
  ASSERT_TRUE(wait_until([&] { return ::waitpid(probe, &status, WNOHANG) == probe; }))
      << "the probe did not end";
  took = std::chrono::steady_clock::now() - clicked;
  ASSERT_TRUE(WIFEXITED(status));
  code = WEXITSTATUS(status);
}

bool have_desktop() {
  return std::getenv("DISPLAY") != nullptr && std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr;
}

TEST(TrayQuitGuiTest, QuitWithNothingToStopExitsZero) {
  if (!have_desktop()) {
    GTEST_SKIP() << "needs a display and a session bus: run under dbus-run-session xvfb-run";
  }
  int code = -1;
  std::chrono::steady_clock::duration took{};
  quit_through_the_indicator({}, code, took);
  EXPECT_EQ(code, 0);
}

// The one test that lets the real 3-second limit run out.
TEST(TrayQuitGuiTest, QuitWithAStopThatNeverEndsExitsZeroWithinTheLimit) {
  if (!have_desktop()) {
    GTEST_SKIP() << "needs a display and a session bus: run under dbus-run-session xvfb-run";
  }
  int code = -1;
  std::chrono::steady_clock::duration took{};
  quit_through_the_indicator({"stuck"}, code, took);
  EXPECT_EQ(code, 0);
  // About 3 seconds after the click: the limit, plus the loop's and the process's own ending.
  EXPECT_LT(took, 3s + 2s);
  std::printf("quit took %lld ms\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

}  // namespace
}  // namespace nrv::app
