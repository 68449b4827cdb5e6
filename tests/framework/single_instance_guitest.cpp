// One running instance per user: a second launch hands its arguments and working folder to the
// first and ends with 0; once the first is killed, the next launch starts as the first.
// Real processes of a small program on the window backend, each test with its own folders.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>

#include "gui_harness.hpp"
#include "nrv/base/json.hpp"
#include "nrv/test/program.hpp"
#include "nrv/test/wait.hpp"

namespace nrv::framework::testing {
namespace {

using nrv::test::Program;
using nrv::test::wait_until;

Program spawn_probe(const std::vector<std::string>& arguments, const std::filesystem::path& cwd) {
  std::vector<std::string> all{NRV_WINDOW_PROBE};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return Program({.arguments = all, .folder = cwd});
}

// The exit code, or -1 when it did not end in time (it is then killed).
int wait_exit(Program& program) {
  const auto status = program.wait_status(kGuiWait);
  if (!status) {
    program.kill_now();
    return -1;
  }
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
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

  Program first = spawn_probe({reports.string()}, environment.root.path());
  ASSERT_GT(first.pid(), 0);
  ASSERT_TRUE(wait_until(kGuiWait, [&] { return ready(first.pid()); }))
      << "the first instance did not start";

  Program second = spawn_probe({reports.string(), "norvessa://open?x=1"}, elsewhere);
  ASSERT_GT(second.pid(), 0);
  EXPECT_EQ(wait_exit(second), 0);
  EXPECT_FALSE(ready(second.pid()));
  ASSERT_TRUE(wait_until(kGuiWait, [&] { return !handed_over(reports).empty(); }));
  const auto got = handed_over(reports);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["args"], (nrv::Json{NRV_WINDOW_PROBE, reports.string(), "norvessa://open?x=1"}));
  EXPECT_EQ(got[0]["cwd"], elsewhere.string());

  // Killed outright: its lock goes with it, and its socket file stays behind, unused.
  first.kill_now();
  Program third = spawn_probe({reports.string()}, environment.root.path());
  ASSERT_GT(third.pid(), 0);
  EXPECT_TRUE(wait_until(kGuiWait, [&] { return ready(third.pid()); }))
      << "a stale socket blocked the launch";
  third.end();
}

}  // namespace
}  // namespace nrv::framework::testing
