// The program finds its helper programs in resources/ beside its own real path, with no
// variable: started from a copy of the build tree and from an install made by `cmake --install`
// (through its bin/norvessa link), each with the stand-in helpers placed in its own resources,
// it reports in its poll the engine that those helpers give.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "../framework/gui_harness.hpp"
#include "nrv/base/product.hpp"
#include "nrv/test/fake_api_server.hpp"
#include "nrv/test/program.hpp"
#include "nrv/test/temp_dir.hpp"
#include "nrv/test/wait.hpp"
#include "nrv/test/xdotool.hpp"
#include "settings/settings.hpp"
#include "settings/settings_file.hpp"

namespace nrv::app {
namespace {

namespace fs = std::filesystem;
using framework::testing::kGuiWait;
using nrv::test::Answer;
using nrv::test::FakeApiServer;
using nrv::test::read_file;
using nrv::test::write_file;

// Answers the relay's session requests and reports that the bridge is there. The relay asked
// for a session before this page existed and waits before it asks again; asking for a
// permission wakes it, as the web app does when a person asks for one.
std::string signed_in_page() {
  return framework::testing::page(R"(<script>
var desktop = window.norvessaDesktop;
if (!desktop) {
  report('no bridge');
} else {
  desktop.computer.onSessionRequest(function (id) {
    desktop.computer.provideSession(id, 'hdr-1.body_2.sig-3');
  });
  desktop.computer.onStatus(function (status) {
    if (status.link === 'signed-out') { desktop.computer.requestPermission('accessibility'); }
  });
  desktop.computer.requestPermission('accessibility');
  report('bridge');
}
</script>)");
}

// The stand-in helpers where the program looks for its own.
void place_stand_in_helpers(const fs::path& resources) {
  fs::create_directories(resources / "bin" / "agent-desktop");
  const auto options = fs::copy_options::overwrite_existing;
  fs::copy_file(NRV_FAKE_AGENT_DESKTOP, resources / "bin" / "agent-desktop" / "agent-desktop",
                options);
  fs::copy_file(NRV_FAKE_CUA_DRIVER, resources / "bin" / "cua-driver", options);
}

// A copy of the built program with the build's resources tree beside it.
fs::path copy_of_build_tree(const fs::path& into) {
  const fs::path built = NRV_APP_PROGRAM;
  fs::create_directories(into);
  fs::copy_file(built, into / "norvessa");
  if (fs::is_directory(built.parent_path() / "resources")) {
    fs::copy(built.parent_path() / "resources", into / "resources", fs::copy_options::recursive);
  }
  place_stand_in_helpers(into / "resources");
  return into / "norvessa";
}

// The build installed under `prefix`; the program as a person starts it, through the link.
std::optional<fs::path> installed_tree(const fs::path& prefix) {
  const std::string command = std::string("'") + NRV_CMAKE_COMMAND + "' --install '" +
                              NRV_BUILD_DIR + "' --prefix '" + prefix.string() + "' 2>&1";
  const auto output = nrv::test::output_of(command);
  if (!output) {
    ADD_FAILURE() << "cmake --install failed";
    return std::nullopt;
  }
  place_stand_in_helpers(prefix / "lib" / "norvessa" / "resources");
  return prefix / "bin" / "norvessa";
}

// The driver entry of the first poll sent once the engine was started, or null.
Json started_engine_report(const FakeApiServer& server) {
  Json found;
  nrv::test::wait_until(kGuiWait, [&] {
    for (const auto& request : server.requests("poll")) {
      const Json body = request.json();
      const Json driver =
          body.is_object() ? body.value("/state/driver"_json_pointer, Json()) : Json();
      if (driver.is_object() && driver.value("status", "") != "off" &&
          driver.value("status", "") != "starting") {
        found = driver;
        return true;
      }
    }
    return false;
  });
  return found;
}

struct TreeCase {
  const char* name;
  bool installed;
  // The stand-in agent-desktop helper answers that its permissions are granted.
  bool granted;
  Json driver;
};

void PrintTo(const TreeCase& c, std::ostream* out) { *out << c.name; }

class ProgramTrees : public ::testing::TestWithParam<TreeCase> {};

TEST_P(ProgramTrees, TheProgramUsesTheHelpersOfItsOwnResourcesFolder) {
  if (!nrv::test::have_desktop()) {
    GTEST_SKIP() << "needs a display and a session bus: run under dbus-run-session xvfb-run";
  }
  const TreeCase& c = GetParam();
  nrv::test::TempDir dir;
  const fs::path home = dir / "home";

  std::optional<fs::path> program =
      c.installed ? installed_tree(dir / "prefix") : copy_of_build_tree(dir / "app");
  ASSERT_TRUE(program);
  // The keeper program that terminal commands and browser steps run under lies in the resources.
  EXPECT_TRUE(fs::is_regular_file(fs::canonical(*program).parent_path() / "resources" / "bin" /
                                  "keeper" / "nrv-keeper"));
  if (c.installed) {
    ASSERT_TRUE(fs::is_symlink(*program));
    EXPECT_EQ(fs::read_symlink(*program), fs::path("../lib/norvessa/norvessa"));
    EXPECT_TRUE(fs::is_regular_file(dir / "prefix" / "lib" / "norvessa" / "norvessa"));
    EXPECT_TRUE(fs::is_regular_file(dir / "prefix" / "lib" / "norvessa" / "web-extensions" /
                                    "libnrv_page_bridge.so"));
    // The desktop entry starts the installed program by its path, whatever PATH holds.
    EXPECT_NE(read_file(dir / "prefix" / "share" / "applications" / "ai.norvessa.desktop.desktop")
                  .find("\nExec=" + (dir / "prefix" / "bin" / "norvessa").string() + " %u\n"),
              std::string::npos);
  }

  FakeApiServer server;
  server.set_fallback("/report", Answer::empty(204));
  server.set_fallback("/", Answer::html(200, signed_in_page()));

  Settings settings = default_settings();
  settings.computer_enabled = true;
  const fs::path config = home / "config" / std::string(kIdentifier);
  fs::create_directories(config);
  write_file(config / std::string(kSettingsFileName), write_settings_json(settings));

  const fs::path script = dir / "agent-desktop.json";
  write_file(
      script,
      Json{{"commands",
            {{"permissions",
              {{"reply", {{"ok", true}, {"data", {{"accessibility", {{"state", "granted"}}}}}}}}}}}}
          .dump());

  nrv::test::Launch launch{.arguments = {program->string()},
                           .environment = nrv::test::own_user_folders(home),
                           .unset = {"AGENT_DESKTOP_PATH", "CUA_DRIVER_PATH", "AGENT_BROWSER_PATH",
                                     "NORVESSA_COMPUTER_ENGINE", "NRV_FAKE_AGENT_DESKTOP_SCRIPT",
                                     "NRV_FAKE_CUA_DRIVER_SCRIPT"},
                           .output = home / "out.log",
                           .own_group = true};
  launch.environment.emplace_back("NORVESSA_URL", server.base_url());
  if (c.granted) {
    launch.environment.emplace_back("NRV_FAKE_AGENT_DESKTOP_SCRIPT", script.string());
  }
  nrv::test::Program run(std::move(launch));
  ASSERT_GT(run.pid(), 0);

  EXPECT_TRUE(framework::testing::wait_for_report(server, "bridge"))
      << "the page did not load with its bridge: " << read_file(home / "out.log");
  const Json driver = started_engine_report(server);
  EXPECT_EQ(driver, c.driver) << read_file(nrv::test::program_log(home));
}

const Json kDriverEngine = {{"status", "ready"}, {"engine", "cua-driver"}, {"version", "0.37.2"}};
const Json kDesktopEngine = {
    {"status", "ready"}, {"engine", "agent-desktop"}, {"version", "1.4.0"}};

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramTrees,
    ::testing::Values(TreeCase{"BuildTreeNotGranted", false, false, kDriverEngine},
                      TreeCase{"BuildTreeGranted", false, true, kDesktopEngine},
                      TreeCase{"InstalledNotGranted", true, false, kDriverEngine},
                      TreeCase{"InstalledGranted", true, true, kDesktopEngine}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace nrv::app
