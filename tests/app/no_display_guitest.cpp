// The real program started where there is no display to open: it says that it needs one and how
// to run it on a virtual display, and ends with an exit code of its own, never as a failed build.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "nrv/test/program.hpp"
#include "nrv/test/temp_dir.hpp"
#include "nrv/test/wait.hpp"

namespace nrv::app {
namespace {

using namespace std::chrono_literals;

// Only guards against a hang.
constexpr auto kStartWait = 60s;

// A display number that no X server on this machine serves.
std::string unserved_display() {
  for (int number = 4077;; ++number) {
    if (!std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number))) {
      return ":" + std::to_string(number);
    }
  }
}

struct NoDisplayCase {
  const char* name;
  bool display_set;
  const char* reason;  // "{}": the display's name
};

void PrintTo(const NoDisplayCase& c, std::ostream* out) { *out << c.name; }

class NoDisplay : public ::testing::TestWithParam<NoDisplayCase> {};

TEST_P(NoDisplay, TheProgramSaysItNeedsADisplayAndHowToRunWithoutADesktop) {
  const auto& each = GetParam();
  nrv::test::TempDir dir;
  const std::string display = unserved_display();
  nrv::test::Launch launch{.arguments = {NRV_APP_PROGRAM},
                           .environment = nrv::test::own_user_folders(dir / "home"),
                           .output = dir / "output.txt"};
  if (each.display_set) {
    launch.environment.emplace_back("DISPLAY", display);
  } else {
    launch.unset.push_back("DISPLAY");
  }
  nrv::test::Program program(launch);
  const auto status = program.wait_status(kStartWait);
  ASSERT_TRUE(status.has_value()) << "the program went on without a display";
  const std::string output = nrv::test::read_file(dir / "output.txt");
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << ":\n" << output;
  EXPECT_EQ(WEXITSTATUS(*status), 1) << output;

  std::string reason = each.reason;
  if (const auto at = reason.find("{}"); at != std::string::npos) {
    reason.replace(at, 2, display);
  }
  const std::string program_path =
      std::filesystem::canonical(std::filesystem::path(NRV_APP_PROGRAM)).string();
  EXPECT_EQ(output,
            "Norvessa needs a graphical desktop (an X11 display) and cannot open one: " + reason +
                ".\nTo run it without a desktop, start it on a virtual display:\n"
                "    dbus-run-session -- xvfb-run -a " +
                program_path + "\n");
  EXPECT_EQ(output.find("error while building"), std::string::npos) << output;
  // Nothing of a started program: no log.
  EXPECT_FALSE(std::filesystem::exists(nrv::test::program_log(dir / "home")));
}

INSTANTIATE_TEST_SUITE_P(ProgramStartGuiTest, NoDisplay,
                         ::testing::Values(NoDisplayCase{"NoDisplayVariable", false,
                                                         "DISPLAY is not set"},
                                           NoDisplayCase{"ADisplayNobodyServes", true,
                                                         "the display {} cannot be opened"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace nrv::app
