// The program starts whatever is found where its settings file should be: a pipe there (which
// would hold a plain read until someone writes) gives the defaults, a log line and a window with
// the app, and the file is written back as a regular file.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "../framework/gui_harness.hpp"
#include "nrv/base/product.hpp"
#include "nrv/test/fake_api_server.hpp"
#include "nrv/test/program.hpp"
#include "nrv/test/temp_dir.hpp"
#include "nrv/test/wait.hpp"
#include "nrv/test/xdotool.hpp"
#include "settings/settings_file.hpp"

namespace nrv::app {
namespace {

using framework::testing::kGuiWait;
using framework::testing::page;
using framework::testing::wait_for_report;
using nrv::test::Answer;
using nrv::test::read_file;

TEST(SettingsStartGuiTest, APipeAsTheSettingsFileStartsWithTheDefaults) {
  if (!nrv::test::have_desktop()) {
    GTEST_SKIP() << "needs a display and a session bus: run under dbus-run-session xvfb-run";
  }
  nrv::test::FakeApiServer server;
  server.set_fallback("/report", Answer::empty(204));
  server.set_fallback("/", Answer::html(200, page("<script>report('app');</script>")));
  nrv::test::TempDir dir;
  const auto home = dir / "home";
  const auto folder = home / "config" / std::string(kIdentifier);
  std::filesystem::create_directories(folder);
  const auto settings = folder / std::string(kSettingsFileName);
  ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0);

  nrv::test::Launch launch{.arguments = {NRV_APP_PROGRAM},
                           .environment = nrv::test::own_user_folders(home),
                           .output = home / "out.log"};
  launch.environment.emplace_back("NORVESSA_URL", server.base_url());
  nrv::test::Program program(std::move(launch));
  ASSERT_GT(program.pid(), 0);
  EXPECT_EQ(wait_for_report(server, "app"), std::string("app")) << read_file(home / "out.log");

  const std::string line =
      "settings: cannot read " + settings.string() + ": not a regular file; using the defaults";
  EXPECT_NE(read_file(nrv::test::program_log(home)).find(line), std::string::npos)
      << read_file(nrv::test::program_log(home));
  ASSERT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(settings)));
  const auto written = read_settings_json(read_file(settings));
  ASSERT_TRUE(written.has_value()) << read_file(settings);
  EXPECT_FALSE(written->computer_enabled);
  EXPECT_TRUE(program.running()) << read_file(home / "out.log");
}

}  // namespace
}  // namespace nrv::app
