// A voice call through the real program, as a person starts it from the tray: the overlay window
// opens on the web app's overlay page (served, with the dashboard, by a fake server on
// 127.0.0.1) without taking the focus, the page says it is ready, is told to start and reports
// the call live, and the dashboard hears the state; the overlay stands at its place on the
// pointer's monitor, clipped to its panel. Ending the call hides the overlay with its page still
// loaded, so the next call starts at once. The tray menu is worked through the
// indicator's menu exported on the session bus (com.canonical.dbusmenu), as a panel does.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "../framework/gui_harness.hpp"
#include "nrv/test/fake_api_server.hpp"
#include "nrv/test/program.hpp"
#include "nrv/test/wait.hpp"
#include "nrv/test/xdotool.hpp"
#include "program_tray_menu.hpp"
#include "windows/voice_overlay.hpp"

// Last: Xlib defines macros (None, Bool, Status) that other headers use as names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

namespace nrv::app {
namespace {

using framework::testing::GuiEnvironment;
using framework::testing::kGuiWait;
using framework::testing::reports;
using framework::testing::wait_for_report;
using nrv::test::Answer;
using nrv::test::FakeApiServer;
using nrv::test::have_desktop;
using nrv::test::output_of;
using nrv::test::wait_until;
using nrv::test::xdotool;
using test::TrayMenu;

// The dashboard reports every voice state it hears, as received (JSON.stringify keeps the keys
// in the order they arrived), once it has subscribed.
std::string dashboard_page() {
  return framework::testing::page(R"(<p>dashboard</p><script>
var desktop = window.norvessaDesktop;
desktop.voice.onState(function (state) { report('state ' + JSON.stringify(state)); });
desktop.voice.state().then(function (state) { report('main ready ' + JSON.stringify(state)); },
                           function (error) { report('main error ' + error); });
</script>)");
}

// The overlay page, speaking the overlay protocol through the bridge itself: it listens for the
// commands, says it is ready, and answers "start" with a live call and "end" with idle.
std::string overlay_page() {
  return framework::testing::page(R"(<p>overlay</p><script>
var bridge = window.__NRV_INTERNALS__;
var handler = bridge.transformCallback(function (message) {
  var word = message ? message.payload : undefined;
  report('command ' + word).then(function () {
    var phase = word === 'start' ? 'live' : 'idle';
    return bridge.invoke('voice_overlay_publish', { snapshot: { phase: phase } });
  }).catch(function (error) { report('publish error ' + error); });
});
bridge.invoke('plugin:event|listen',
              { event: 'voice-overlay://command', target: { kind: 'Any' }, handler: handler })
  .then(function () { return bridge.invoke('voice_overlay_ready', {}); })
  .then(function () { report('overlay ready'); },
        function (error) { report('overlay error ' + error); });
report('media capture ' + !!(navigator.mediaDevices && navigator.mediaDevices.getUserMedia));
</script>)");
}

// The overlay page of a call, which also asks to be dragged while shown (on "start") and each
// time it is hidden, and reports the answers.
std::string dragging_overlay_page() {
  return framework::testing::page(R"(<p>overlay</p><script>
var bridge = window.__NRV_INTERNALS__;
function drag(when) {
  return bridge.invoke('plugin:window|start_dragging', {}).then(
      function () { return report('drag ' + when + ' moved'); },
      function (error) { return report('drag ' + when + ' refused ' + error); });
}
document.addEventListener('visibilitychange', function () {
  if (document.hidden) { drag('hidden'); }
});
var handler = bridge.transformCallback(function (message) {
  var word = message ? message.payload : undefined;
  var first = word === 'start' ? drag('shown') : Promise.resolve();
  first.then(function () { return report('command ' + word); }).then(function () {
    var phase = word === 'start' ? 'live' : 'idle';
    return bridge.invoke('voice_overlay_publish', { snapshot: { phase: phase } });
  }).catch(function (error) { report('publish error ' + error); });
});
bridge.invoke('plugin:event|listen',
              { event: 'voice-overlay://command', target: { kind: 'Any' }, handler: handler })
  .then(function () { return bridge.invoke('voice_overlay_ready', {}); })
  .then(function () { report('overlay ready'); },
        function (error) { report('overlay error ' + error); });
</script>)");
}

// An overlay page that, once ready, loads a page of another origin in a frame and then follows
// a link to another page of the app.
std::string wandering_overlay_page(const std::string& frame_url) {
  return framework::testing::page(R"(<p>overlay</p><script>
var bridge = window.__NRV_INTERNALS__;
bridge.invoke('voice_overlay_ready', {}).then(function () {
  var frame = document.createElement('iframe');
  frame.onload = function () {
    report('frame loaded').then(function () { window.location.href = '/dashboard/next'; });
  };
  frame.src = ')" + frame_url + R"(';
  document.body.appendChild(frame);
});
</script>)");
}

std::size_t reported(const FakeApiServer& server, const std::string& text) {
  const auto all = reports(server);
  return static_cast<std::size_t>(std::count(all.begin(), all.end(), text));
}

std::optional<std::string> focused_window() {
  auto focus = xdotool("getwindowfocus");
  if (focus) {
    focus->erase(std::remove(focus->begin(), focus->end(), '\n'), focus->end());
  }
  return focus;
}

// Whether the window tells the window manager that it takes the keyboard focus (its WM_HINTS
// input flag); nothing when the hints cannot be read. A display without a window manager never
// moves the focus to a new window by itself, so this flag is what keeps the overlay from taking
// it on a person's desktop.
std::optional<bool> takes_focus(const std::string& window_id) {
  const std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), XCloseDisplay);
  if (!display) {
    return std::nullopt;
  }
  const std::unique_ptr<XWMHints, int (*)(void*)> hints(
      XGetWMHints(display.get(), std::stoul(window_id)), XFree);
  if (!hints || (hints->flags & InputHint) == 0) {
    return std::nullopt;
  }
  return hints->input != 0;
}

using DisplayPtr = std::unique_ptr<Display, int (*)(Display*)>;

DisplayPtr open_display() { return DisplayPtr(XOpenDisplay(nullptr), XCloseDisplay); }

// Where the window's top-left corner is on the screen, and the screen's size.
struct Placement {
  int x = 0;
  int y = 0;
  int screen_width = 0;
  int screen_height = 0;
};

std::optional<Placement> placement_of(const std::string& window_id) {
  const DisplayPtr display = open_display();
  if (!display) {
    return std::nullopt;
  }
  const Window root = DefaultRootWindow(display.get());
  Placement placement;
  Window child = 0;
  if (!XTranslateCoordinates(display.get(), std::stoul(window_id), root, 0, 0, &placement.x,
                             &placement.y, &child)) {
    return std::nullopt;
  }
  XWindowAttributes screen{};
  if (!XGetWindowAttributes(display.get(), root, &screen)) {
    return std::nullopt;
  }
  placement.screen_width = screen.width;
  placement.screen_height = screen.height;
  return placement;
}

// The pixels of a 360 x 600 grid inside the rectangles.
std::vector<bool> pixels_of(const std::vector<XRectangle>& rects) {
  std::vector<bool> pixels(360 * 600, false);
  for (const auto& r : rects) {
    for (int y = r.y; y < r.y + r.height; ++y) {
      for (int x = r.x; x < r.x + r.width; ++x) {
        if (x >= 0 && y >= 0 && x < 360 && y < 600) {
          pixels[static_cast<std::size_t>(y * 360 + x)] = true;
        }
      }
    }
  }
  return pixels;
}

// The window's input shape as the X server has it.
std::vector<bool> input_shape_of(const std::string& window_id) {
  const DisplayPtr display = open_display();
  std::vector<XRectangle> rects;
  if (!display) {
    return pixels_of(rects);
  }
  int count = 0;
  int ordering = 0;
  XRectangle* got =
      XShapeGetRectangles(display.get(), std::stoul(window_id), ShapeInput, &count, &ordering);
  if (got != nullptr) {
    rects.assign(got, got + count);
    XFree(got);
  }
  return pixels_of(rects);
}

std::vector<bool> pixels_of(const framework::Shape& shape) {
  std::vector<XRectangle> rects;
  for (const auto& r : shape) {
    rects.push_back(XRectangle{static_cast<short>(r.x), static_cast<short>(r.y),
                               static_cast<unsigned short>(r.width),
                               static_cast<unsigned short>(r.height)});
  }
  return pixels_of(rects);
}

TEST(VoiceCallGuiTest, TrayTalkOpensTheOverlayWhichStartsLiveAndEndHidesIt) {
  if (!have_desktop()) {
    GTEST_SKIP() << "needs a display and a session bus: run under dbus-run-session xvfb-run";
  }
  nrv::test::DisplayKeysLock keys;
  FakeApiServer server;
  server.set_fallback("/dashboard", Answer::html(200, dashboard_page()));
  server.set_fallback("/overlay/voice", Answer::html(200, overlay_page()));
  server.set_fallback("/report", Answer::empty(204));
  GuiEnvironment environment;
  nrv::test::ScopedEnv app_url("NORVESSA_URL", server.url("/dashboard").c_str());
  nrv::test::Program run({.arguments = {NRV_APP_PROGRAM}, .own_group = true});
  ASSERT_GT(run.pid(), 0);

  const auto ready = wait_for_report(server, "main ready ");
  ASSERT_TRUE(ready) << "the dashboard did not load with its bridge";
  EXPECT_EQ(*ready, R"(main ready {"phase":"idle","muted":false,"agentSpeaking":false})");
  const auto main = nrv::test::wait_for_visible_window("^Norvessa$", kGuiWait);
  ASSERT_TRUE(main) << "the main window did not show";
  ASSERT_TRUE(xdotool("windowfocus --sync " + *main));
  ASSERT_EQ(focused_window(), *main);
  TrayMenu tray(run.pid());

  ASSERT_TRUE(tray.click("Talk to your employee"));
  ASSERT_TRUE(wait_for_report(server, "overlay ready")) << "the overlay page did not load";
  ASSERT_TRUE(wait_for_report(server, "command start")) << "the overlay was not told to start";
  const auto live = wait_for_report(server, R"(state {"phase":"live")");
  ASSERT_TRUE(live) << "the dashboard did not hear the call go live";
  EXPECT_EQ(*live, R"(state {"phase":"live","muted":false,"agentSpeaking":false,"source":"tray"})");
  EXPECT_EQ(reported(server, R"(state {"phase":"opening","muted":false,"agentSpeaking":false,)"
                             R"("source":"tray"})"),
            1u);
  const auto overlay = nrv::test::wait_for_visible_window("^Norvessa voice$", kGuiWait);
  ASSERT_TRUE(overlay) << "the overlay did not show";
  EXPECT_EQ(focused_window(), *main) << "the overlay took the focus";
  EXPECT_EQ(takes_focus(*overlay), false);
  EXPECT_EQ(takes_focus(*main), true);
  // On the pointer's monitor (the display's one, its work area the whole screen without a window
  // manager), at the default place: the bottom-right corner 16 inside the screen's.
  const auto placed = placement_of(*overlay);
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->x, placed->screen_width - 360 - 16);
  EXPECT_EQ(placed->y, placed->screen_height - 600 - 16);
  // Clipped: only the panel's inner part takes the mouse.
  EXPECT_TRUE(input_shape_of(*overlay) == pixels_of(overlay_input_shape(OverlayLayout{})))
      << "the overlay's input shape is not the panel's inner part";
  // The overlay's web view can capture media (the page asks; the window grants the microphone).
  EXPECT_EQ(reported(server, "media capture true"), 1u);
  EXPECT_EQ(server.requests("/overlay/voice").size(), 1u);

  // End: the overlay hides and its page, told to end, reports idle.
  ASSERT_TRUE(tray.click("End voice call"));
  ASSERT_TRUE(wait_for_report(server, "command end"));
  EXPECT_TRUE(wait_until(kGuiWait, [&] { return !nrv::test::visible_window("^Norvessa voice$"); }))
      << "the overlay stayed on screen";
  EXPECT_TRUE(wait_until(kGuiWait, [&] {
    return reported(server, R"(state {"phase":"idle","muted":false,"agentSpeaking":false})") == 1u;
  }));

  // The page stayed loaded and ready: the next call starts it at once.
  ASSERT_TRUE(tray.click("Talk to your employee"));
  EXPECT_TRUE(wait_until(kGuiWait, [&] { return reported(server, "command start") == 2u; }));
  EXPECT_TRUE(nrv::test::wait_for_visible_window("^Norvessa voice$", kGuiWait));
  EXPECT_EQ(reported(server, "overlay ready"), 1u);
  EXPECT_EQ(server.requests("/overlay/voice").size(), 1u);
  EXPECT_EQ(focused_window(), *main);
}

// The overlay's navigation guard in the real web view: it is asked about the main frame's loads
// only, so a frame of another origin loads inside the overlay page; a link to another page of the
// app opens in the main window and ends the call, the overlay window going away.
TEST(VoiceCallGuiTest, OverlayFramesLoadAndAnAppLinkGoesToTheMainWindowEndingTheCall) {
  if (!have_desktop()) {
    GTEST_SKIP() << "needs a display and a session bus: run under dbus-run-session xvfb-run";
  }
  nrv::test::DisplayKeysLock keys;
  FakeApiServer server;
  // The same server under another host name is another origin.
  const std::string frame_url = "http://localhost:" + std::to_string(server.port()) + "/frame";
  server.set_fallback("/dashboard", Answer::html(200, dashboard_page()));
  server.set_fallback("/dashboard/next", Answer::html(200, dashboard_page()));
  server.set_fallback("/overlay/voice", Answer::html(200, wandering_overlay_page(frame_url)));
  server.set_fallback("/frame", Answer::html(200, "<p>elsewhere</p>"));
  server.set_fallback("/report", Answer::empty(204));
  GuiEnvironment environment;
  nrv::test::ScopedEnv app_url("NORVESSA_URL", server.url("/dashboard").c_str());
  nrv::test::Program run({.arguments = {NRV_APP_PROGRAM}, .own_group = true});
  ASSERT_GT(run.pid(), 0);
  ASSERT_TRUE(wait_for_report(server, "main ready ")) << "the dashboard did not load";
  TrayMenu tray(run.pid());

  ASSERT_TRUE(tray.click("Talk to your employee"));
  ASSERT_TRUE(wait_for_report(server, "frame loaded")) << "the frame of another origin was refused";
  // The main window's page loads there (in the overlay it would find no desktop bridge).
  EXPECT_TRUE(wait_until(kGuiWait, [&] {
    const auto all = reports(server);
    return std::count_if(all.begin(), all.end(), [](const std::string& text) {
             return text.starts_with("main ready ");
           }) == 2;
  })) << "the app link did not open in the main window";
  EXPECT_TRUE(wait_until(kGuiWait, [&] {
    return reported(server, R"(state {"phase":"idle","muted":false,"agentSpeaking":false})") >= 1u;
  })) << "the call did not end";
  EXPECT_TRUE(wait_until(kGuiWait, [&] {
    const auto found = xdotool("search --name '^Norvessa voice$'");
    return !found || found->empty();
  })) << "the overlay window is still there";
  EXPECT_TRUE(nrv::test::visible_window("^Norvessa$"));
}

// The overlay's commands in a program that any GTK critical would end: its page asks to be
// dragged while the overlay shows and again while it is hidden between calls, where the drag is
// refused without a word from GTK; the program lives on and the next call starts.
TEST(VoiceCallGuiTest, OverlayCommandsRaiseNoCriticalAndAHiddenOverlayIsNotDragged) {
  if (!have_desktop()) {
    GTEST_SKIP() << "needs a display and a session bus: run under dbus-run-session xvfb-run";
  }
  nrv::test::DisplayKeysLock keys;
  FakeApiServer server;
  server.set_fallback("/dashboard", Answer::html(200, dashboard_page()));
  server.set_fallback("/overlay/voice", Answer::html(200, dragging_overlay_page()));
  server.set_fallback("/report", Answer::empty(204));
  GuiEnvironment environment;
  nrv::test::ScopedEnv app_url("NORVESSA_URL", server.url("/dashboard").c_str());
  nrv::test::Program run({.arguments = {NRV_APP_PROGRAM},
                          .environment = {{"G_DEBUG", "fatal-criticals"}},
                          .output = environment.root / "out.log",
                          .own_group = true});
  ASSERT_GT(run.pid(), 0);
  const auto output = [&] { return nrv::test::read_file(environment.root / "out.log"); };
  ASSERT_TRUE(wait_for_report(server, "main ready ")) << output();
  TrayMenu tray(run.pid());

  ASSERT_TRUE(tray.click("Talk to your employee"));
  ASSERT_TRUE(wait_for_report(server, R"(state {"phase":"live")")) << output();
  EXPECT_EQ(reported(server, "drag shown moved"), 1u);

  ASSERT_TRUE(tray.click("End voice call"));
  const auto hidden = wait_for_report(server, "drag hidden ");
  ASSERT_TRUE(hidden) << "the hidden overlay's page got no answer: " << output();
  EXPECT_EQ(*hidden, "drag hidden refused window not shown");
  EXPECT_TRUE(run.running()) << output();

  ASSERT_TRUE(tray.click("Talk to your employee"));
  EXPECT_TRUE(wait_until(kGuiWait, [&] { return reported(server, "command start") == 2u; }))
      << output();
  EXPECT_TRUE(run.running()) << output();
  EXPECT_EQ(output().find("CRITICAL"), std::string::npos) << output();
}

}  // namespace
}  // namespace nrv::app
