/*
 * Tests the Quick ask window in two layers: the pure helpers that place it and decide whether its
 * page is kept, and its whole life through the fake window backend. The ShellApp fixture supplies
 * that backend, and each test sets its monitors, pointer position and failing calls. actions_since
 * filters the backend's call log down to the calls that change the window. Each show_quick_ask
 * builds the window hidden on first use, then places, shows and focuses it, or hides it if it is
 * already visible. Failed reads fall back to defaults, failed actions are passed over, and a
 * failed build is logged and tried again on the next request.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "navigation/load_watch.hpp"
#include "shell_app.hpp"
#include "windows/cursor_monitor.hpp"
#include "windows/quick_ask.hpp"

namespace nrv::app {
namespace {

using framework::FakeWindow;
using framework::LogicalPosition;
using framework::LogicalSize;
using framework::Monitor;
using framework::WindowEvent;

// The page the window is built on and sent back to; keeps_chat_page compares the current page
// against its origin and path.
constexpr const char* kChat = "https://app.example.com/dashboard/task-engine/chat";

// The work area starts at the monitor's own origin and spans its full width, so only the height
// can differ. A 1080-pixel monitor with 1040 of work area leaves 40 pixels for a panel.
Monitor monitor_at(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                   std::uint32_t work_height, double scale = 1.0) {
  Monitor m;
  m.position = {x, y};
  m.size = {width, height};
  m.work_area_position = {x, y};
  m.work_area_size = {width, work_height};
  m.scale_factor = scale;
  return m;
}

TEST(QuickAskPlacement, CentresTheClampedSizeRoundingHalvesAwayFromZero) {
  struct Case {
    const char* name;
    MonitorRect area;
    LogicalSize window;
    LogicalPosition expected;
  };
  const std::vector<Case> cases{
      {"full HD less a panel", {0, 0, 1920, 1040, 1}, {680, 520}, {620, 260}},
      {"odd sizes round up", {0, 0, 1367, 1041, 1}, {680, 520}, {344, 261}},
      {"left of the primary rounds away from zero",
       {-1367, -1041, 1367, 1041, 1},
       {680, 520},
       {-1024, -781}},
      {"panel on the left", {48, 0, 1872, 1080, 1}, {680, 520}, {644, 280}},
      {"area smaller than the window", {100, 50, 600, 400, 1}, {680, 520}, {100, 50}},
      {"only the height too small", {0, 0, 1920, 400, 1}, {680, 520}, {620, 0}},
      {"second monitor", {1920, 0, 1280, 1024, 1}, {680, 520}, {2220, 252}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quick_ask_position(c.area, c.window), c.expected) << c.name;
  }
}

// Position and size are both divided by the scale. The work area of 3840x2100 at 1.5 becomes
// 2560x1400, and its origin 1920 becomes 1280. The full height of 2160 plays no part.
TEST(QuickAskPlacement, WorkAreaIsInLogicalPixelsOfItsMonitor) {
  Monitor m = monitor_at(1920, 0, 3840, 2160, 2100, 1.5);
  // The scale is carried into the result, so placement can later be expressed for that monitor.
  EXPECT_EQ(logical_work_area(m), (MonitorRect{1280, 0, 2560, 1400, 1.5}));
  m.scale_factor = 0;  // a monitor that reports no scale is taken at its pixels
  EXPECT_EQ(logical_work_area(m), (MonitorRect{1920, 0, 3840, 2100, 1}));
}

// A page is kept only when scheme, host and effective port all match, so an explicit 443 equals
// the default. Its path must also begin with the chat path as a plain text prefix: "chats" is
// kept, while "cha" and a different port are not.
TEST(QuickAskChatPage, KeptOnlyOnTheChatPathOfTheAppsOrigin) {
  const Url chat = Url::parse(kChat).value();
  struct Case {
    const char* current;
    bool kept;
  };
  const std::vector<Case> cases{
      {"https://app.example.com/dashboard/task-engine/chat", true},
      {"https://app.example.com/dashboard/task-engine/chat/abc?x=1#y", true},
      {"https://app.example.com/dashboard/task-engine/chats", true},
      {"https://app.example.com:443/dashboard/task-engine/chat/42", true},
      {"https://app.example.com/dashboard/task-engine/cha", false},
      {"https://app.example.com/dashboard/settings", false},
      {"http://app.example.com/dashboard/task-engine/chat", false},
      {"https://app.example.com:8443/dashboard/task-engine/chat", false},
      {"https://other.example.com/dashboard/task-engine/chat", false},
      {"about:blank", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keeps_chat_page(Url::parse(c.current).value(), chat), c.kept) << c.current;
  }
}

// Starts the managed shell with one 1920x1080 monitor whose work area is 1040 tall. The pointer
// sits inside it at 400,300, so every default placement lands on 620,260.
class QuickAsk : public test::ShellApp {
 protected:
  void SetUp() override {
    ShellApp::SetUp();
    shell = manage_shell();
    fake->monitors = {monitor_at(0, 0, 1920, 1080, 1040)};
    fake->cursor = {400, 300};
  }

  // Null when the backend holds no window of that label, as before the first build or after a
  // close.
  FakeWindow* quick_ask() { return fake->window("quick-ask"); }

  // The calls on the window "quick-ask" since the mark, reads of its state left out.
  std::vector<std::string> actions_since(std::size_t mark) {
    std::vector<std::string> out;
    const auto calls = fake->calls();
    for (std::size_t i = mark; i < calls.size(); ++i) {
      const auto& call = calls[i];
      // The excluded names are compared exactly. A call logged with arguments, such as
      // "set_position logical 620,260", still passes. The navigation test searches the raw log
      // instead.
      if (call.starts_with("quick-ask ") && call != "quick-ask is_visible" &&
          call != "quick-ask url" && call != "quick-ask outer_size" &&
          call != "quick-ask scale_factor" && call != "quick-ask set_position" &&
          call != "quick-ask navigate") {
        out.push_back(call);
      }
    }
    return out;
  }

  // Opens Quick ask, then hides it as losing the focus would.
  FakeWindow* open_then_hide() {
    show_quick_ask(*app);
    auto* window = quick_ask();
    // Flips the fake's flag directly, so the next show_quick_ask takes the window as hidden and
    // shows it instead of hiding it.
    window->visible = false;
    return window;
  }

  std::shared_ptr<Shell> shell;
};

// The spec carries no position. Placement happens only after the build, as set_position, then
// show, then set_focus, in that order. A load watch is registered for the chat page and does not
// show the window when offline.
TEST_F(QuickAsk, IsCreatedHiddenWithItsSettingsThenPlacedShownAndFocused) {
  const auto mark = fake->calls().size();
  show_quick_ask(*app);
  auto* window = quick_ask();
  ASSERT_NE(window, nullptr);
  const auto& spec = window->spec();
  EXPECT_EQ(spec.url, kChat);
  EXPECT_EQ(spec.title, "Quick ask");
  EXPECT_EQ(spec.inner_size, (LogicalSize{680, 520}));
  EXPECT_FALSE(spec.min_inner_size.has_value());
  EXPECT_FALSE(spec.max_inner_size.has_value());
  EXPECT_FALSE(spec.visible);
  EXPECT_TRUE(spec.resizable);
  EXPECT_TRUE(spec.transparent);
  EXPECT_FALSE(spec.decorations);
  EXPECT_TRUE(spec.shadow);
  EXPECT_TRUE(spec.always_on_top);
  EXPECT_TRUE(spec.skip_taskbar);
  EXPECT_TRUE(spec.focused);
  EXPECT_FALSE(spec.position.has_value());
  const std::vector<std::string> expected{"quick-ask set_position logical 620,260",
                                          "quick-ask show", "quick-ask set_focus"};
  EXPECT_EQ(actions_since(mark), expected);
  EXPECT_TRUE(window->visible);
  auto watch = watches().find("quick-ask");
  ASSERT_NE(watch, nullptr);
  EXPECT_EQ(watch->wanted.copy().href(), kChat);
  EXPECT_FALSE(watch->show_on_offline);
}

// A show while visible only hides. On the next show the pointer at 2500,100 lies on the second
// monitor, which starts at 1920 and is 1280 wide. That gives x = 1920 + (1280-680)/2 = 2220 and y
// = (1024-520)/2 = 252.
TEST_F(QuickAsk, ShowingAgainWhileVisibleHidesItAndTheNextShowBringsItBack) {
  show_quick_ask(*app);
  auto* window = quick_ask();
  auto mark = fake->calls().size();
  show_quick_ask(*app);
  EXPECT_FALSE(window->visible);
  EXPECT_EQ(actions_since(mark), std::vector<std::string>{"quick-ask hide"});

  fake->cursor = {2500, 100};
  fake->monitors.push_back(monitor_at(1920, 0, 1280, 1024, 1024));
  mark = fake->calls().size();
  show_quick_ask(*app);
  EXPECT_TRUE(window->visible);
  EXPECT_EQ(quick_ask(), window) << "shown again, never built twice";
  const std::vector<std::string> expected{"quick-ask set_position logical 2220,252",
                                          "quick-ask show", "quick-ask set_focus"};
  EXPECT_EQ(actions_since(mark), expected);
}

// A navigation back to the chat happens only when the current page fails keeps_chat_page. A page
// that does not parse counts as failing.
TEST_F(QuickAsk, KeepsAConversationOnTheChatPathAndReturnsToTheChatOtherwise) {
  struct Case {
    const char* shown;
    bool navigates;
  };
  const std::vector<Case> cases{
      {"https://app.example.com/dashboard/task-engine/chat/abc", false},
      {"about:blank", true},
      {"https://app.example.com/dashboard", true},
      {"https://evil.example.net/dashboard/task-engine/chat", true},
      {"not a url", true},
  };
  auto* window = open_then_hide();
  for (const auto& c : cases) {
    window->visible = false;
    window->current_url = c.shown;
    const auto mark = fake->calls().size();
    show_quick_ask(*app);
    const auto calls = fake->calls();
    // The raw log is searched because actions_since leaves out navigate entries.
    const bool navigated = std::find(calls.begin() + static_cast<std::ptrdiff_t>(mark), calls.end(),
                                     std::string("quick-ask navigate ") + kChat) != calls.end();
    EXPECT_EQ(navigated, c.navigates) << c.shown;
    EXPECT_TRUE(window->visible) << c.shown;
  }
  // An address that cannot be read counts as off the chat path.
  window->visible = false;
  // With the url read failing, the window is sent to the chat even though its page was on the chat
  // path.
  window->failing = {"url"};
  window->current_url = "https://app.example.com/dashboard/task-engine/chat/abc";
  show_quick_ask(*app);
  EXPECT_EQ(window->current_url, kChat);
}

// A visibility read that fails is taken as hidden, so the window is placed and shown rather than
// hidden, even though the fake says it is visible.
TEST_F(QuickAsk, AFailedVisibilityQuestionBringsItForward) {
  auto* window = open_then_hide();
  window->visible = true;
  window->failing = {"is_visible"};
  const auto mark = fake->calls().size();
  show_quick_ask(*app);
  const std::vector<std::string> expected{"quick-ask set_position logical 620,260",
                                          "quick-ask show", "quick-ask set_focus"};
  EXPECT_EQ(actions_since(mark), expected);
}

// The size used for centring is the outer size divided by the scale. 800x600 at 1.0 gives
// (1920-800)/2 = 560 and (1040-600)/2 = 220. 1020x780 at 1.5 is 680x520, which gives 620,260. If
// either read fails, the 680x520 fallback also gives 620,260.
TEST_F(QuickAsk, UsesTheWindowsLogicalSizeOrFallsBackTo680x520) {
  struct Case {
    const char* name;
    framework::PhysicalSize outer;
    double scale;
    std::set<std::string> failing;
    LogicalPosition expected;
  };
  const std::vector<Case> cases{
      {"resized by the person", {800, 600}, 1.0, {}, {560, 220}},
      {"on a 150 % monitor", {1020, 780}, 1.5, {}, {620, 260}},
      {"size unreadable", {800, 600}, 1.0, {"outer_size"}, {620, 260}},
      {"scale unreadable", {1600, 1200}, 2.0, {"scale_factor"}, {620, 260}},
  };
  auto* window = open_then_hide();
  for (const auto& c : cases) {
    window->visible = false;
    window->inner = c.outer;
    window->scale = c.scale;
    window->failing = c.failing;
    // The expected helper result: the logical size when both reads work, otherwise the fallback.
    const LogicalSize size = c.failing.empty()
                                 ? LogicalSize{c.outer.width / c.scale, c.outer.height / c.scale}
                                 : LogicalSize{680, 520};
    EXPECT_EQ(quick_ask_size(app->webview_window("quick-ask").value()), size) << c.name;
    const auto mark = fake->calls().size();
    show_quick_ask(*app);
    EXPECT_EQ(actions_since(mark).front(),
              fmt::format("quick-ask set_position logical {},{}", c.expected.x, c.expected.y))
        << c.name;
  }
}

// A pointer off every monitor places the window on the primary monitor, at physical 620,260 when
// the scale is 1. When the pointer cannot be read, or there are no monitors at all, set_position
// is not called, and the window is still shown and focused.
TEST_F(QuickAsk, PointerOffEveryMonitorUsesThePrimaryAndNoMonitorMeansNoMove) {
  fake->cursor = {5000, 5000};
  show_quick_ask(*app);
  auto* window = quick_ask();
  EXPECT_EQ(window->position, (framework::PhysicalPosition{620, 260}));

  for (const bool cursor_fails : {true, false}) {
    window->visible = false;
    if (cursor_fails) {
      fake->failing_cursor = "no pointer";
    } else {
      fake->failing_cursor.reset();
      fake->monitors.clear();
    }
    const auto mark = fake->calls().size();
    show_quick_ask(*app);
    const std::vector<std::string> expected{"quick-ask show", "quick-ask set_focus"};
    EXPECT_EQ(actions_since(mark), expected) << cursor_fails;
    EXPECT_TRUE(window->visible);
  }
}

// Only a Focused event with focused false hides the window. Moves, resizes, scale and theme
// changes, drops, and gaining focus leave it visible. A hide that fails leaves it visible and
// raises nothing.
TEST_F(QuickAsk, LosingTheFocusHidesItAndOtherEventsDoNot) {
  show_quick_ask(*app);
  auto* window = quick_ask();
  for (const auto kind :
       {WindowEvent::Kind::Moved, WindowEvent::Kind::Resized, WindowEvent::Kind::ScaleFactorChanged,
        WindowEvent::Kind::ThemeChanged, WindowEvent::Kind::DragDrop}) {
    WindowEvent event;
    event.kind = kind;
    window->play_window_event(event);
  }
  WindowEvent gained;
  gained.kind = WindowEvent::Kind::Focused;
  gained.focused = true;
  window->play_window_event(gained);
  EXPECT_TRUE(window->visible);

  WindowEvent lost = gained;
  lost.focused = false;
  window->play_window_event(lost);
  EXPECT_FALSE(window->visible);
  // A failed hide is ignored.
  window->visible = true;
  window->failing = {"hide"};
  window->play_window_event(lost);
  EXPECT_TRUE(window->visible);
}

// The page would call for a navigation here, yet each failure is passed over and the steps after
// it still run, ending with show and set_focus.
TEST_F(QuickAsk, FailuresOfAnExistingWindowAreIgnored) {
  auto* window = open_then_hide();
  window->failing = {"navigate", "set_position", "show"};
  window->current_url = "about:blank";
  const auto mark = fake->calls().size();
  show_quick_ask(*app);
  const std::vector<std::string> expected{"quick-ask show", "quick-ask set_focus"};
  EXPECT_EQ(actions_since(mark), expected);
}

// A failed build leaves no window and logs one error with the backend's reason. The next request
// builds again from scratch and shows the window.
TEST_F(QuickAsk, ABuildFailureIsLoggedOnceAndTheNextRequestTriesAgain) {
  test::LogCapture log;
  fake->failing_windows["quick-ask"] = "no display";
  show_quick_ask(*app);
  EXPECT_EQ(quick_ask(), nullptr);
  EXPECT_EQ(log.lines(), "[norvessa_desktop_lib::windows][ERROR] quick ask: no display\n");

  fake->failing_windows.clear();
  show_quick_ask(*app);
  ASSERT_NE(quick_ask(), nullptr);
  EXPECT_TRUE(quick_ask()->visible);
}

// After a close from the system the window is gone. The next request builds a new one on the chat
// page instead of reusing anything.
TEST_F(QuickAsk, ClosedByTheSystemItIsBuiltAnewNextTime) {
  show_quick_ask(*app);
  quick_ask()->play_close();
  EXPECT_EQ(quick_ask(), nullptr);
  show_quick_ask(*app);
  ASSERT_NE(quick_ask(), nullptr);
  EXPECT_TRUE(quick_ask()->visible);
  EXPECT_EQ(quick_ask()->current_url, kChat);
}

}  // namespace
}  // namespace nrv::app
