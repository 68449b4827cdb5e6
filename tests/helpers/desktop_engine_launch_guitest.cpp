// The agent-desktop engine's open_app, run with our real helper on a desktop of the test's own
// managed by openbox, for an app that shows a splash screen before its main window.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async_run.hpp"
#include "nrv/computer/agent_desktop.hpp"
#include "nrv/test/temp_dir.hpp"
#include "private_desktop.hpp"

namespace nrv::test {
namespace {

struct SplashCase {
  const char* name;
  const char* splash_ms;       // how long the app shows its splash screen
  const char* gap_ms;          // from the splash going to the main window coming
  const char* launch_wait_ms;  // the helper's wait for a window
  const char* splash_wait_ms;  // the helper's wait, from the start, past a splash screen
  const char* answered_title;  // the window open_app answers; empty: none
};

// The splash screen is up when the helper's wait for a window ends: a splash that goes within the
// launch's time is waited past, also when the main window comes a moment after it went, and the
// main window answered; one that stays is never answered.
TEST(DesktopEngineLaunch, OpenAppAnswersTheMainWindowNeverItsSplash) {
  const SplashCase cases[] = {
      {"a splash that goes", "4000", "0", "3000", "20000", "Splash Probe"},
      // GIMP closes its splash screen a moment before it maps its main window.
      {"a splash that goes before the window comes", "4000", "1000", "3000", "20000",
       "Splash Probe"},
      {"a splash that stays", "60000", "0", "1000", "1500", ""},
  };
  for (const SplashCase& each : cases) {
    SCOPED_TRACE(each.name);
    PrivateDesktop desktop(
        PrivateDesktop::Options{.window_manager = true, .apps = std::vector<std::string>{}});
    ASSERT_TRUE(desktop.ready()) << desktop.failure();
    const auto applications = desktop.home() / "data" / "applications";
    std::filesystem::create_directories(applications);
    write_file(applications / "nrv-splash-probe.desktop",
               std::string("[Desktop Entry]\nType=Application\nName=Splash Probe\nExec=") +
                   NRV_DESKTOP_TEST_WINDOW + " --title \"Splash Probe\" --splash-ms " +
                   each.splash_ms + " --splash-gap-ms " + each.gap_ms + "\n");
    const auto environment = engine_environment(desktop);
    ScopedEnv launch_wait("NRV_AGENT_DESKTOP_LAUNCH_WAIT_MS", each.launch_wait_ms);
    ScopedEnv splash_wait("NRV_AGENT_DESKTOP_SPLASH_WAIT_MS", each.splash_wait_ms);

    boost::asio::io_context io;
    auto engine = std::make_shared<AgentDesktopEngine>(NRV_AGENT_DESKTOP, Platform::Linux);
    ASSERT_TRUE(run_until_done(io, engine->start_engine()).has_value());
    const EngineResult opened =
        run_until_done(io, engine->call_tool("launch_app", {{"name", "Splash Probe"}}, {}));
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_FALSE(opened->is_error) << opened->text;
    EXPECT_EQ(opened->text, "Opened Splash Probe.");
    ASSERT_TRUE(opened->structured.has_value()) << opened->text;
    LaunchedApp launched;
    launched.pid = opened->structured->value("pid", -1);
    EXPECT_GT(launched.pid, 0) << opened->structured->dump();

    const HelperRun listed = desktop.helper({"list-windows", "--timeout-ms", "10000"});
    const std::string answered_id =
        "w-" + std::to_string(opened->structured->value("window_id", std::int64_t{0}));
    if (std::string(each.answered_title).empty()) {
      EXPECT_FALSE(opened->structured->contains("window_id")) << opened->structured->dump();
    } else {
      EXPECT_EQ(opened->structured->value("title", ""), each.answered_title)
          << opened->structured->dump();
      bool answered_listed = false;
      for (const Json& window : listed.envelope.value("data", Json::array())) {
        if (window.value("id", "") == answered_id) {
          answered_listed = true;
          EXPECT_EQ(window.value("title", ""), each.answered_title);
          EXPECT_FALSE(window.contains("splash")) << window.dump();
        }
      }
      EXPECT_TRUE(answered_listed) << listed.stdout_text;
    }
    // The splash screen, while it is up, is listed as one.
    for (const Json& window : listed.envelope.value("data", Json::array())) {
      if (window.value("title", "") == "Splash Probe Splash") {
        EXPECT_EQ(window.value("splash", false), true) << window.dump();
      }
    }
    run_until_done(io, engine->stop_engine());
  }
}

}  // namespace
}  // namespace nrv::test
