// Quick ask on a real X display: the program itself runs against a local web app, and a person's
// Alt+Space is played with xdotool (through the X test extension, as a keyboard would send it).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "nrv/test/fake_api_server.hpp"
#include "nrv/test/program.hpp"
#include "nrv/test/temp_dir.hpp"
#include "nrv/test/wait.hpp"
#include "nrv/test/xdotool.hpp"

namespace nrv::app {
namespace {

using namespace std::chrono_literals;
using nrv::test::DisplayKeysLock;
using nrv::test::have_desktop;
using nrv::test::wait_until;
using nrv::test::xdotool;

// Only guards against a hang.
constexpr auto kGuiWait = 30s;
// Room for a wrong re-show to happen after a hide; no correct run waits on it.
constexpr auto kSettle = 300ms;

std::string page(const std::string& title) {
  return "<!doctype html><html><head><title>" + title + "</title></head><body>" + title +
         "</body></html>";
}

// The program with its own home and XDG folders under `home`, and `extra` variables.
nrv::test::Launch program_at(const std::filesystem::path& home,
                             const nrv::test::Environment& extra) {
  nrv::test::Environment environment = nrv::test::own_user_folders(home);
  environment.insert(environment.end(), extra.begin(), extra.end());
  return {.arguments = {NRV_APP_PROGRAM}, .environment = environment};
}

// The id of the mapped window with exactly this title, if any.
std::optional<std::string> shown_window(const std::string& title) {
  return nrv::test::visible_window("^" + title + "$");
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
  nrv::test::Program program(
      program_at(dir / "home", {{"NORVESSA_URL", server.base_url() + "/dashboard"}}));

  // The shortcuts are registered in the same set-up step that builds the main window.
  std::optional<std::string> main;
  ASSERT_TRUE(wait_until(kGuiWait, [&] { return (main = shown_window("Norvessa")).has_value(); }))
      << "the main window did not show";
  ASSERT_FALSE(shown_window("Quick ask"));

  ASSERT_TRUE(xdotool("key alt+space"));
  std::optional<std::string> quick_ask;
  ASSERT_TRUE(wait_until(kGuiWait, [&] {
    return (quick_ask = shown_window("Quick ask")).has_value();
  })) << "Alt+Space did not open Quick ask";
  // Centred on the screen's work area (no panels on this display).
  const auto geometry = xdotool("getwindowgeometry " + *quick_ask);
  ASSERT_TRUE(geometry);
  EXPECT_NE(geometry->find("Position: 620,280"), std::string::npos) << *geometry;
  EXPECT_NE(geometry->find("Geometry: 680x520"), std::string::npos) << *geometry;
  ASSERT_TRUE(
      server.wait_for_requests("/dashboard/task-engine/chat", 1,
                               std::chrono::duration_cast<std::chrono::milliseconds>(kGuiWait)));

  // The key grab of the shortcut itself must not count as the window losing the focus: pressed
  // again, Quick ask hides and stays hidden.
  ASSERT_TRUE(xdotool("key alt+space"));
  EXPECT_TRUE(wait_until(kGuiWait, [&] { return !shown_window("Quick ask"); }))
      << "pressed again, Quick ask did not hide";
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(shown_window("Quick ask")) << "Quick ask came back after hiding";

  // Shown once more, then the focus goes to the main window: Quick ask gets out of the way.
  ASSERT_TRUE(xdotool("key alt+space"));
  ASSERT_TRUE(wait_until(kGuiWait, [&] { return shown_window("Quick ask").has_value(); }));
  ASSERT_TRUE(xdotool("windowfocus " + *main));
  EXPECT_TRUE(wait_until(kGuiWait, [&] { return !shown_window("Quick ask"); }))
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
  const nrv::test::Environment variables{{"NORVESSA_URL", server.base_url() + "/dashboard"}};
  // Two separate users' worth of folders: neither hands over to the other.
  nrv::test::Program first(program_at(dir / "first", variables));
  ASSERT_TRUE(wait_until(kGuiWait, [&] { return shown_window("Norvessa").has_value(); }));
  nrv::test::Program second(program_at(dir / "second", variables));

  const auto log = nrv::test::program_log(dir / "second");
  std::string text;
  ASSERT_TRUE(wait_until(kGuiWait, [&] {
    text = nrv::test::read_file(log);
    return text.find("quick ask shortcut: ") != std::string::npos &&
           text.find("talk shortcut: ") != std::string::npos;
  })) << text;
  EXPECT_NE(text.find("[norvessa_desktop_lib][WARN] quick ask shortcut: Alt+Space is already "
                      "registered"),
            std::string::npos)
      << text;
  // The second program's set-up went on past the shortcuts: its main window comes up, a step
  // after the shortcuts' log lines. A search fails outright when a window of the display goes
  // away while xdotool walks the tree, so it is asked until it sees both.
  std::optional<std::string> windows;
  EXPECT_TRUE(wait_until(kGuiWait, [&] {
    windows = xdotool("search --onlyvisible --name '^Norvessa$'");
    return windows && std::count(windows->begin(), windows->end(), '\n') == 2;
  })) << windows.value_or("(no answer)");
}

}  // namespace
}  // namespace nrv::app
