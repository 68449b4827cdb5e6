// Quick ask on a real X display: the program itself runs against a local web app, and a person's
// Alt+Space is played with xdotool (through the X test extension, as a keyboard would send it).
// Where another client holds Alt+Space, the program tells the person through the desktop's
// notification service, here a stand-in on a session bus of the test's own.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "nrv/base/json.hpp"
#include "nrv/test/fake_api_server.hpp"
#include "nrv/test/program.hpp"
#include "nrv/test/temp_dir.hpp"
#include "nrv/test/wait.hpp"
#include "nrv/test/xdotool.hpp"

// Xlib last: its macros (None, Bool, Status) would rename what the headers above declare.
#include <X11/Xlib.h>
#include <X11/keysym.h>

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
// How long the stand-in services get to come up and to end.
constexpr auto kServiceWait = 10s;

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

// A session bus of the test's own that starts no service on demand: nothing but the stand-in
// answers as the notification service.
class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& folder)
      : socket_(folder / "bus"), config_(folder / "bus.conf"), daemon_(start(folder)) {}

  bool up() const {
    return nrv::test::wait_until(kServiceWait, [&] { return std::filesystem::exists(socket_); });
  }
  std::string address() const { return "unix:path=" + socket_.string(); }

 private:
  nrv::test::Launch start(const std::filesystem::path& folder) {
    nrv::test::write_file(config_,
                          "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                          "Configuration 1.0//EN\" "
                          "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                          "<busconfig><type>session</type><listen>unix:path=" +
                              socket_.string() +
                              "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                              "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                              "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                              "</busconfig>\n");
    return {.arguments = {"dbus-daemon", "--config-file=" + config_.string(), "--nofork",
                          "--nopidfile"},
            .output = folder / "bus.out",
            .end_wait = std::chrono::duration_cast<std::chrono::milliseconds>(kServiceWait)};
  }

  std::filesystem::path socket_;
  std::filesystem::path config_;
  nrv::test::Program daemon_;
};

// Alt+Space held by an X client of the test's own, as a window manager holds it for its menu.
class HeldAltSpace {
 public:
  HeldAltSpace() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) {
      return;
    }
    refused() = false;
    const auto previous = XSetErrorHandler([](Display*, XErrorEvent*) {
      refused() = true;
      return 0;
    });
    XGrabKey(display_, XKeysymToKeycode(display_, XK_space), Mod1Mask, DefaultRootWindow(display_),
             True, GrabModeAsync, GrabModeAsync);
    XSync(display_, False);
    XSetErrorHandler(previous);
    held_ = !refused();
  }
  ~HeldAltSpace() {
    if (display_ != nullptr) {
      XCloseDisplay(display_);
    }
  }
  HeldAltSpace(const HeldAltSpace&) = delete;
  HeldAltSpace& operator=(const HeldAltSpace&) = delete;

  bool held() const { return held_; }

 private:
  static bool& refused() {
    static bool value = false;
    return value;
  }

  Display* display_;
  bool held_ = false;
};

// The notifications the stand-in was asked to show, one JSON object each.
std::vector<Json> notifications(const std::filesystem::path& record) {
  std::vector<Json> shown;
  std::istringstream lines(nrv::test::read_file(record));
  for (std::string line; std::getline(lines, line);) {
    shown.push_back(Json::parse(line));
  }
  return shown;
}

TEST(QuickAskGuiTest, AltSpaceHeldByAnotherClientIsToldInOneNotification) {
  if (!have_desktop()) {
    GTEST_SKIP() << "needs a display and a session bus: run under dbus-run-session xvfb-run";
  }
  DisplayKeysLock keys;
  nrv::test::TempDir dir;
  PrivateBus bus(dir.path());
  ASSERT_TRUE(bus.up()) << nrv::test::read_file(dir / "bus.out");
  const auto record = dir / "notifications.jsonl";
  const auto ready = dir / "notifications.ready";
  nrv::test::Program service(
      {.arguments = {NRV_FAKE_NOTIFICATIONS, record.string(), ready.string()},
       .environment = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}},
       .output = dir / "notifications.out"});
  ASSERT_TRUE(wait_until(kServiceWait, [&] { return std::filesystem::exists(ready); }))
      << nrv::test::read_file(dir / "notifications.out");
  HeldAltSpace held;
  ASSERT_TRUE(held.held()) << "another client of the display holds Alt+Space already";

  nrv::test::FakeApiServer server;
  server.set_fallback("/dashboard", nrv::test::Answer::html(200, page("Dashboard")));
  nrv::test::Program program(
      program_at(dir / "home", {{"NORVESSA_URL", server.base_url() + "/dashboard"},
                                {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                                // The accessibility bus is not on this session bus.
                                {"NO_AT_BRIDGE", "1"}}));

  const auto log = nrv::test::program_log(dir / "home");
  std::string text;
  ASSERT_TRUE(wait_until(kGuiWait, [&] {
    text = nrv::test::read_file(log);
    return text.find("quick ask shortcut: ") != std::string::npos;
  })) << text;
  EXPECT_NE(text.find("[norvessa_desktop_lib][WARN] quick ask shortcut: Alt+Space is already "
                      "registered"),
            std::string::npos)
      << text;
  // Set-up goes on past the shortcuts and the notice to the main window, a step later.
  EXPECT_TRUE(wait_until(kGuiWait, [&] { return shown_window("Norvessa").has_value(); }));
  ASSERT_TRUE(wait_until(kGuiWait, [&] { return !notifications(record).empty(); }))
      << nrv::test::read_file(log);
  const auto shown = notifications(record);
  ASSERT_EQ(shown.size(), std::size_t{1}) << nrv::test::read_file(record);
  EXPECT_EQ(shown[0]["summary"], "Quick ask shortcut unavailable");
  EXPECT_EQ(shown[0]["body"],
            "Alt+Space is used by another app. Open Quick ask from the tray icon instead.");
  // Only Alt+Space was taken: the talk shortcut is the program's.
  EXPECT_EQ(text.find("talk shortcut: "), std::string::npos) << text;
}

}  // namespace
}  // namespace nrv::app
