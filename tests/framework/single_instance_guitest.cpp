// One running instance per user: a second launch hands its arguments and working folder to the
// first and ends with 0; once the first is killed, the next launch starts as the first.
// Real processes of a small program on the window backend, each test with its own folders.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "gui_harness.hpp"
#include "nrv/base/json.hpp"

extern char** environ;

namespace nrv::framework::testing {
namespace {

// How often the test looks again for what a program writes.
constexpr std::chrono::milliseconds kPollEvery{20};

pid_t spawn_probe(const std::vector<std::string>& arguments, const std::filesystem::path& cwd) {
  std::vector<std::string> all{NRV_WINDOW_PROBE};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& argument : all) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, NRV_WINDOW_PROBE, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? pid : -1;
}

// The exit code, or -1 when it did not end in time (it is then killed).
int wait_exit(pid_t pid) {
  const auto give_up = std::chrono::steady_clock::now() + kGuiWait;
  while (std::chrono::steady_clock::now() < give_up) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(kPollEvery);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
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

std::vector<nrv::Json> handed_over(const std::filesystem::path& folder) {
  std::vector<nrv::Json> out;
  std::ifstream in(folder / "handed-over");
  std::string line;
  while (std::getline(in, line)) {
    if (auto parsed = nrv::read_json(line)) {
      out.push_back(*parsed);
    }
  }
  return out;
}

TEST(SingleInstanceGuiTest, SecondLaunchHandsOverAndAKilledFirstLeavesNoTrace) {
  if (std::getenv("DISPLAY") == nullptr) {
    GTEST_SKIP() << "needs a display: run under xvfb-run";
  }
  GuiEnvironment environment;
  const auto reports = environment.root / "reports";
  const auto elsewhere = environment.root / "elsewhere";
  std::filesystem::create_directories(reports);
  std::filesystem::create_directories(elsewhere);
  const auto ready = [&](pid_t pid) {
    return std::filesystem::exists(reports / ("ready-" + std::to_string(pid)));
  };

  const pid_t first = spawn_probe({reports.string()}, environment.root.path());
  ASSERT_GT(first, 0);
  ASSERT_TRUE(wait_until([&] { return ready(first); })) << "the first instance did not start";

  const pid_t second = spawn_probe({reports.string(), "norvessa://open?x=1"}, elsewhere);
  ASSERT_GT(second, 0);
  EXPECT_EQ(wait_exit(second), 0);
  EXPECT_FALSE(ready(second));
  ASSERT_TRUE(wait_until([&] { return !handed_over(reports).empty(); }));
  const auto got = handed_over(reports);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["args"], (nrv::Json{NRV_WINDOW_PROBE, reports.string(), "norvessa://open?x=1"}));
  EXPECT_EQ(got[0]["cwd"], elsewhere.string());

  // Killed outright: its lock goes with it, and its socket file stays behind, unused.
  ::kill(first, SIGKILL);
  ::waitpid(first, nullptr, 0);
  const pid_t third = spawn_probe({reports.string()}, environment.root.path());
  ASSERT_GT(third, 0);
  EXPECT_TRUE(wait_until([&] { return ready(third); })) << "a stale socket blocked the launch";
  ::kill(third, SIGTERM);
  ::waitpid(third, nullptr, 0);
}

}  // namespace
}  // namespace nrv::framework::testing
