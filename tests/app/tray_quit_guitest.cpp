// Quit chosen as a person's click reaches it: through the tray indicator's menu exported on the
// session bus (com.canonical.dbusmenu), which is what the panel calls when the item is clicked.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "nrv/test/program.hpp"
#include "nrv/test/temp_dir.hpp"
#include "nrv/test/wait.hpp"
#include "nrv/test/xdotool.hpp"

namespace nrv::app {
namespace {

using namespace std::chrono_literals;
using nrv::test::have_desktop;
using nrv::test::output_of;
using nrv::test::wait_until;

// Only guards against a hang.
constexpr auto kGuiWait = 20s;

// Starts the probe, chooses Quit in its indicator menu; the exit code and the time it took.
void quit_through_the_indicator(const std::vector<std::string>& mode, int& code,
                                std::chrono::steady_clock::duration& took) {
  nrv::test::TempDir dir;
  std::vector<std::string> arguments{NRV_TRAY_PROBE, dir.path().string()};
  arguments.insert(arguments.end(), mode.begin(), mode.end());
  nrv::test::Program probe(
      {.arguments = arguments, .environment = nrv::test::own_user_folders(dir / "home")});
  ASSERT_GT(probe.pid(), 0);
  std::string bus_name;
  ASSERT_TRUE(wait_until(kGuiWait, [&] {
    std::ifstream in(dir / "ready");
    return static_cast<bool>(std::getline(in, bus_name)) && !bus_name.empty();
  })) << "the probe did not start";

  // The menu object of the indicator, and the dbusmenu id of "Quit Norvessa" in its layout.
  const std::string menu_path = "/org/ayatana/NotificationItem/nrv_tray/Menu";
  std::optional<std::string> layout;
  ASSERT_TRUE(wait_until(kGuiWait, [&] {
    layout = output_of("gdbus call --session --dest " + bus_name + " --object-path " + menu_path +
                       " --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]' 2>&1");
    return layout && layout->find("Quit Norvessa") != std::string::npos;
  })) << (layout ? *layout : "no layout");
  std::smatch found;
  ASSERT_TRUE(std::regex_search(*layout, found,
                                std::regex(R"(\((\d+), \{[^}]*'label': <'Quit Norvessa'>)")))
      << *layout;

  const auto clicked = std::chrono::steady_clock::now();
  ASSERT_TRUE(output_of("gdbus call --session --dest " + bus_name + " --object-path " + menu_path +
                        " --method com.canonical.dbusmenu.Event -- " + found[1].str() +
                        " clicked '<0>' 0 2>&1"));
  const auto status = probe.wait_status(kGuiWait);
  ASSERT_TRUE(status) << "the probe did not end";
  took = std::chrono::steady_clock::now() - clicked;
  ASSERT_TRUE(WIFEXITED(*status));
  code = WEXITSTATUS(*status);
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
  std::printf(
      "quit took %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

}  // namespace
}  // namespace nrv::app
