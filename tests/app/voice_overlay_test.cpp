/*
 * Unit tests of the voice overlay's placement, hit test and clip shapes, and of its window
 * behaviour on the fake backend of the ShellApp fixture. The pure functions are checked against
 * worked numbers for the 360 x 600 logical window, with the panel centred horizontally and resting
 * on its bottom edge. The fixture builds the overlay with its event handler and hooks that only
 * record each delayed task in `pending`, so a test runs the save timers by hand and in the order
 * it chooses. Moves, scale changes and display changes are played into the fake window, and what
 * they do is read back from its fields, the call log and the settings file.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "settings/settings_file.hpp"
#include "shell_app.hpp"
#include "windows/voice_overlay.hpp"

namespace nrv::app {
namespace {

using framework::FakeWindow;
using framework::LogicalPosition;
using framework::Monitor;
using framework::Shape;
using framework::ShapeRect;
using framework::WindowEvent;

// The panel's initial logical size; in the 360 x 600 window it sits at left (360 - 208) / 2 = 76
// and top 600 - 268 = 332.
constexpr OverlayLayout kInitial{208, 268};

// The work area starts at the monitor's own origin with its full width; only its height differs,
// as if a bar took the bottom.
Monitor monitor_at(std::optional<std::string> name, std::int32_t x, std::int32_t y,
                   std::uint32_t width, std::uint32_t height, std::uint32_t work_height,
                   double scale = 1.0) {
  Monitor m;
  m.name = std::move(name);
  m.position = {x, y};
  m.size = {width, height};
  m.work_area_position = {x, y};
  m.work_area_size = {width, work_height};
  m.scale_factor = scale;
  return m;
}

// The smallest rectangle holding every rectangle of the shape.
ShapeRect bounds(const Shape& shape) {
  // An empty shape gives a default ShapeRect, so no sentinel values can leak out.
  if (shape.empty()) {
    return {};
  }
  // Seeding from the first rectangle keeps the running bounds valid without extreme starting
  // values.
  std::int32_t left = shape.front().x;
  std::int32_t top = shape.front().y;
  std::int32_t right = left + shape.front().width;
  std::int32_t bottom = top + shape.front().height;
  for (const auto& r : shape) {
    left = std::min(left, r.x);
    top = std::min(top, r.y);
    right = std::max(right, r.x + r.width);
    bottom = std::max(bottom, r.y + r.height);
  }
  // Converted back from right and bottom edges to width and height.
  return {left, top, right - left, bottom - top};
}

bool contains(const Shape& shape, int x, int y) {
  for (const auto& r : shape) {
    // Rectangles are half-open: a point on the right or bottom edge is outside.
    if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) {
      return true;
    }
  }
  return false;
}

TEST(VoiceOverlayPlacement, DefaultPlaceOrSavedPlacePulledInsideTheWorkArea) {
  struct Case {
    const char* name;
    MonitorRect area;
    std::optional<Point> saved;
    OverlayLayout layout;
    LogicalPosition expected;
  };
  // Worked numbers for kInitial: the default place is the bottom-right with the window 16 inside,
  // 1920 - 360 - 16 = 1544 and 1040 - 600 - 16 = 424. A saved place is kept between a lower bound
  // of 16 - 76 = -60 and 16 - 332 = -316 (the panel 16 from the area's left and top) and an upper
  // bound of 1920 - 16 - 284 = 1620 (the panel's right edge 16 inside) and 424. In the 200 x 200
  // area the upper bound -100 falls below -60, and the lower bound is used.
  const std::vector<Case> cases{
      {"fresh install: bottom-right corner 16 inside",
       {0, 0, 1920, 1040, 1},
       {},
       kInitial,
       {1544, 424}},
      {"second monitor", {1920, 0, 1280, 984, 1}, {}, kInitial, {2824, 368}},
      {"area too small for the window", {100, 50, 300, 400, 1}, {}, kInitial, {116, 66}},
      {"the default place is not rounded",
       {0.5, 0.25, 1920, 1040, 1},
       {},
       kInitial,
       {1544.5, 424.25}},
      {"saved far off: the panel keeps 16 from the left and top",
       {0, 0, 1920, 1040, 1},
       Point{-5000, -5000},
       kInitial,
       {-60, -316}},
      {"saved far off to the right and below",
       {0, 0, 1920, 1040, 1},
       Point{9000, 9000},
       kInitial,
       {1620, 424}},
      {"saved inside is kept, rounded half away from zero",
       {0, 0, 1920, 1040, 1},
       Point{100.5, -200.5},
       kInitial,
       {101, -201}},
      {"a panel as wide as the window",
       {0, 0, 1920, 1040, 1},
       Point{-100, 0},
       {360, 600},
       {16, 16}},
      {"an odd width floors the inset",
       {0, 0, 1920, 1040, 1},
       Point{-5000, 0},
       {207, 268},
       {-60, 0}},
      {"too small an area: the lower bound wins",
       {0, 0, 200, 200, 1},
       Point{9000, 9000},
       kInitial,
       {-60, -316}},
  };
  // Each case's name is printed on failure, since the expectations alone do not say which case
  // failed.
  for (const auto& c : cases) {
    EXPECT_EQ(overlay_position(c.area, c.saved, c.layout), c.expected) << c.name;
  }
}

TEST(VoiceOverlayHitTest, OnlyTheInsetPanelWithItsRoundedCornersTakesClicks) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double x;
    double y;
    OverlayLayout layout;
    bool over;
  };
  // The clickable part is the panel inset by 8 on each side, 84..276 by 340..592, with rounded
  // corners; its edges count as inside, so 592 hits while 593 and 83.9 miss, and NaN or infinite
  // input never hits.
  const std::vector<Case> cases{
      {100, 356, kInitial, true},
      {84, 400, kInitial, true},    // on the inset's left edge
      {276, 592, kInitial, false},  // the bottom-right corner, outside its circle
      {84, 340, kInitial, false},   // the top-left corner, outside its circle
      {272, 588, kInitial, false},  // outside the r=16 corner
      {180, 592, kInitial, true},   // on the bottom edge
      {180, 593, kInitial, false},
      {83.9, 400, kInitial, false},
      {180, 339, kInitial, false},
      {nan, 400, kInitial, false},
      {180, std::numeric_limits<double>::infinity(), kInitial, false},
      {180, 500, {16, 16}, false},  // the inset leaves nothing
      {180, 500, {nan, 268}, false},
      {180, 300, {360, 600}, true},
      {8, 300, {360, 600}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(overlay_hit_test(c.x, c.y, c.layout), c.over)
        << c.x << "," << c.y << " panel " << c.layout.width << "x" << c.layout.height;
  }
}

TEST(VoiceOverlayShapes, TheDrawnPanelAndTheClickablePartForTheInitialPanel) {
  // The drawn shape spans 76..284 by 332..600; with a corner radius of 24, its top row starts at
  // 76 + 24 = 100 and its left column at 332 + 24 = 356.
  const Shape drawn = overlay_drawn_shape(kInitial);
  EXPECT_EQ(bounds(drawn), (ShapeRect{76, 332, 208, 268}));
  // The straight middle runs edge to edge; the corners are cut.
  EXPECT_TRUE(contains(drawn, 76, 466));
  EXPECT_TRUE(contains(drawn, 283, 466));
  EXPECT_FALSE(contains(drawn, 284, 466));
  EXPECT_FALSE(contains(drawn, 76, 332));
  EXPECT_FALSE(contains(drawn, 283, 599));
  EXPECT_TRUE(contains(drawn, 100, 332));
  EXPECT_TRUE(contains(drawn, 76, 356));

  // The input shape is the drawn panel shrunk by 8 on each side: 84, 340 and 208 - 16 by 268 - 16.
  const Shape clickable = overlay_input_shape(kInitial);
  EXPECT_EQ(bounds(clickable), (ShapeRect{84, 340, 192, 252}));
  EXPECT_FALSE(contains(clickable, 84, 340));
  EXPECT_TRUE(contains(clickable, 100, 356));

  // Rows of equal span are merged: one rectangle for the straight middle.
  EXPECT_LT(drawn.size(), 60U);
  // Merged rows must still be real rectangles; a zero-sized one would be sent to the window system
  // for nothing.
  for (const auto& r : drawn) {
    EXPECT_GT(r.width, 0);
    EXPECT_GT(r.height, 0);
  }
}

TEST(VoiceOverlayShapes, EachPixelIsClickableExactlyWhenTheHitTestSaysSoAtItsCentre) {
  // Layouts include a small square, a panel filling the window and fractional sizes, so rounding
  // of the edges is exercised.
  for (const OverlayLayout layout :
       {kInitial, OverlayLayout{72, 72}, OverlayLayout{360, 600}, OverlayLayout{301.5, 99.25}}) {
    const Shape clickable = overlay_input_shape(layout);
    const Shape drawn = overlay_drawn_shape(layout);
    int mismatches = 0;
    for (int y = 0; y < 600; ++y) {
      for (int x = 0; x < 360; ++x) {
        // A pixel is tested at its centre, x + 0.5, so the rasterised shape and the continuous hit
        // test must agree on every one of the 360 x 600 pixels.
        if (contains(clickable, x, y) != overlay_hit_test(x + 0.5, y + 0.5, layout)) {
          ++mismatches;
        }
        // Nothing takes clicks that is not drawn.
        if (contains(clickable, x, y) && !contains(drawn, x, y)) {
          ++mismatches;
        }
      }
    }
    // Both kinds of mismatch are counted together, so one failure line per layout covers the whole
    // grid.
    EXPECT_EQ(mismatches, 0) << layout.width << "x" << layout.height;
  }
}

TEST(VoiceOverlayShapes, SizesThatLeaveNothingGiveEmptyShapes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN, zero and negative sizes give no panel at all, so both shapes are empty.
  for (const OverlayLayout layout : {OverlayLayout{nan, 268}, OverlayLayout{208, nan},
                                     OverlayLayout{0, 0}, OverlayLayout{-10, 268}}) {
    EXPECT_TRUE(overlay_drawn_shape(layout).empty());
    EXPECT_TRUE(overlay_input_shape(layout).empty());
  }
  // Width 16 leaves 16 - 2 * 8 = 0 after the inset: the panel may still be drawn but nothing takes
  // clicks.
  EXPECT_TRUE(overlay_input_shape({16, 300}).empty());
  // A panel larger than the window is clipped to it.
  EXPECT_EQ(bounds(overlay_drawn_shape({1000, 1000})), (ShapeRect{0, 0, 360, 600}));
}

class VoiceOverlay : public test::ShellApp {
 protected:
  void SetUp() override {
    ShellApp::SetUp();
    shell = manage_shell();
    // The second monitor has no name and scale 2, so in logical pixels it is at 960,0 and 1280 x
    // 684 in its work area; the pointer starts on the first.
    fake->monitors = {monitor_at("DP-1", 0, 0, 1920, 1080, 1040),
                      monitor_at(std::nullopt, 1920, 0, 2560, 1440, 1368, 2.0)};
    fake->cursor = {400, 300};
  }

  FakeWindow* build_overlay() {
    auto built = app->build_window(overlay_window_builder("https://app.example.com/overlay/voice"));
    EXPECT_TRUE(built.has_value());
    if (built) {
      // The hooks never run a task on their own: `run_after` keeps the delay and the task,
      // `on_closed` counts closes, and the call state comes from `call_on`.
      built->on_window_event(overlay_window_event_handler(
          app->downgrade(), shell,
          OverlayEventHooks{
              .run_after =
                  [this](std::chrono::milliseconds delay, std::function<void()> task) {
                    delays.push_back(delay);
                    pending.push_back(std::move(task));
                  },
              .on_closed = [this] { ++closed; },
              .call_in_progress = [this] { return call_on; },
              .save_delay = std::chrono::milliseconds(7)}));
    }
    // Looked up by label afterwards, so a failed build returns whatever the fake has for "voice"
    // rather than a new window.
    return fake->window("voice");
  }

  // Only calls logged at or after `mark` are considered, so earlier set-up calls do not count.
  std::vector<std::string> calls_since(std::size_t mark, const std::string& prefix) {
    std::vector<std::string> out;
    const auto calls = fake->calls();
    for (std::size_t i = mark; i < calls.size(); ++i) {
      if (calls[i].starts_with(prefix)) {
        out.push_back(calls[i]);
      }
    }
    return out;
  }

  std::string settings_file() {
    std::ifstream in(home.path() / "settings.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::shared_ptr<Shell> shell;
  std::vector<std::chrono::milliseconds> delays;
  std::vector<std::function<void()>> pending;
  int closed = 0;
  bool call_on = true;
};

TEST_F(VoiceOverlay, IsBuiltHiddenAboveEverythingAndNeverFocused) {
  auto* window = build_overlay();
  ASSERT_NE(window, nullptr);
  const auto& spec = window->spec();
  EXPECT_EQ(spec.title, "Norvessa voice");
  EXPECT_EQ(spec.inner_size, (framework::LogicalSize{360, 600}));
  EXPECT_FALSE(spec.resizable);
  EXPECT_FALSE(spec.decorations);
  EXPECT_TRUE(spec.transparent);
  EXPECT_EQ(spec.background_color, (framework::Rgba{0, 0, 0, 0}));
  EXPECT_TRUE(spec.always_on_top);
  EXPECT_TRUE(spec.visible_on_all_workspaces);
  EXPECT_TRUE(spec.skip_taskbar);
  EXPECT_TRUE(spec.skip_pager);
  EXPECT_FALSE(spec.focused);
  EXPECT_FALSE(spec.focusable);
  EXPECT_FALSE(spec.visible);
  EXPECT_FALSE(window->visible);
}

TEST_F(VoiceOverlay, PicksTheAnchorsMonitorOrTheOneUnderThePointer) {
  // The second monitor's physical 1920,0 2560 x 1368 work area divided by its scale 2.
  const MonitorRect first{0, 0, 1920, 1040, 1};
  const MonitorRect second{960, 0, 1280, 684, 2};
  struct Case {
    const char* name;
    std::optional<ScreenPoint> anchor;
    framework::PhysicalPosition cursor;
    bool cursor_fails;
    bool no_monitors;
    std::optional<OverlayMonitor> expected;
  };
  // An anchor, when given, decides alone; only without one is the pointer used, falling back to
  // the primary when it lies on no monitor. An unnamed monitor is keyed "display".
  const std::vector<Case> cases{
      {"anchor on the named monitor",
       ScreenPoint{100, 100},
       {3000, 10},
       false,
       false,
       OverlayMonitor{"DP-1", first}},
      {"anchor on the unnamed one",
       ScreenPoint{2000, 100},
       {10, 10},
       false,
       false,
       OverlayMonitor{"display", second}},
      {"anchor on no monitor: none, whatever the pointer",
       ScreenPoint{-50, 100},
       {10, 10},
       false,
       false,
       std::nullopt},
      {"pointer on the second",
       std::nullopt,
       {3000, 10},
       false,
       false,
       OverlayMonitor{"display", second}},
      {"pointer off every monitor: the primary",
       std::nullopt,
       {-9000, 10},
       false,
       false,
       OverlayMonitor{"DP-1", first}},
      {"pointer unreadable", std::nullopt, {10, 10}, true, false, std::nullopt},
      {"no monitors", std::nullopt, {10, 10}, false, true, std::nullopt},
  };
  // Kept aside because the cases overwrite the fake's monitor list, and each case starts again
  // from this copy.
  const auto monitors = fake->monitors;
  for (const auto& c : cases) {
    fake->cursor = c.cursor;
    fake->failing_cursor =
        c.cursor_fails ? std::optional<std::string>("no pointer") : std::optional<std::string>();
    fake->monitors = c.no_monitors ? std::vector<Monitor>{} : monitors;
    EXPECT_EQ(pick_overlay_monitor(*app, c.anchor), c.expected) << c.name;
  }
}

TEST_F(VoiceOverlay, ACallFromTheAppAnchorsAtTheMainWindowOthersAtThePointer) {
  EXPECT_EQ(overlay_anchor(*app, VoiceSource::App), std::nullopt) << "no main window yet";
  ASSERT_TRUE(app->build_window(framework::WindowBuilder("main", "https://app.example.com/")));
  auto* main = fake->window("main");
  main->position = {2020, 100};
  main->inner = {1200, 800};
  // The main window's centre: 2020 + 1200 / 2 = 2620 and 100 + 800 / 2 = 500.
  EXPECT_EQ(overlay_anchor(*app, VoiceSource::App), (ScreenPoint{2620, 500}));
  for (const auto source : {std::optional<VoiceSource>(VoiceSource::Tray),
                            std::optional(VoiceSource::WakeWord), std::optional<VoiceSource>()}) {
    EXPECT_EQ(overlay_anchor(*app, source), std::nullopt);
  }
  // Without the main window's outer size no centre can be computed, so there is no anchor.
  main->failing.insert("outer_size");
  EXPECT_EQ(overlay_anchor(*app, VoiceSource::App), std::nullopt);
}

TEST_F(VoiceOverlay, ShowingPlacesClipsAndShowsWithoutTakingTheFocus) {
  auto* window = build_overlay();
  ASSERT_NE(window, nullptr);
  Settings settings = default_settings();
  show_overlay(*app, *app->webview_window("voice"), VoiceSource::Tray, settings, kInitial);
  EXPECT_TRUE(window->visible);
  EXPECT_FALSE(window->focused);
  // The default place on DP-1's 1920 x 1040 work area, as in the placement cases.
  EXPECT_EQ(window->position, (framework::PhysicalPosition{1544, 424}));
  EXPECT_EQ(window->shape, overlay_drawn_shape(kInitial));
  EXPECT_EQ(window->input_shape, overlay_input_shape(kInitial));
  // The clip shapes make the cut-away parts pass clicks through, so cursor events stay enabled.
  EXPECT_FALSE(window->ignore_cursor_events);
  EXPECT_TRUE(window->always_on_top);

  // Already visible: neither moved nor shown again, even with a saved place now.
  settings.voice_positions["DP-1"] = Point{10, 10};
  const auto mark = fake->calls().size();
  show_overlay(*app, *app->webview_window("voice"), VoiceSource::Tray, settings, kInitial);
  EXPECT_EQ(calls_since(mark, "voice set_position"), std::vector<std::string>{});
  EXPECT_EQ(calls_since(mark, "voice show"), std::vector<std::string>{});

  // Hidden again: the saved place of the pointer's monitor, pulled inside.
  window->visible = false;
  show_overlay(*app, *app->webview_window("voice"), VoiceSource::Tray, settings, kInitial);
  // The saved 10,10 lies between the bounds -60,-316 and 1620,424 on DP-1, so it is used
  // unchanged.
  EXPECT_EQ(window->position, (framework::PhysicalPosition{10, 10}));

  // No monitor found: shown where it stands.
  window->visible = false;
  fake->failing_cursor = "no pointer";
  const auto before = fake->calls().size();
  show_overlay(*app, *app->webview_window("voice"), VoiceSource::Tray, settings, kInitial);
  EXPECT_EQ(calls_since(before, "voice set_position"), std::vector<std::string>{});
  EXPECT_TRUE(window->visible);
}

TEST_F(VoiceOverlay, ShowingForTheAppOpensOnTheMainWindowsMonitor) {
  ASSERT_TRUE(app->build_window(framework::WindowBuilder("main", "https://app.example.com/")));
  auto* main = fake->window("main");
  main->position = {2020, 100};
  main->inner = {1200, 800};
  auto* window = build_overlay();
  ASSERT_NE(window, nullptr);
  show_overlay(*app, *app->webview_window("voice"), VoiceSource::App, default_settings(), kInitial);
  // The second monitor's logical work area is 960,0 1280x684: its default place.
  const auto mark = fake->calls();
  // 960 + 1280 - 360 - 16 = 1864 and 684 - 600 - 16 = 68 in the second monitor's logical
  // coordinates.
  EXPECT_NE(std::find(mark.begin(), mark.end(), "voice set_position logical 1864,68"), mark.end());
}

TEST_F(VoiceOverlay, OnlyTheLastOfABurstOfMovesSavesThePlaceUnderItsMonitorsKey) {
  auto* window = build_overlay();
  ASSERT_NE(window, nullptr);
  window->play_move({500, 300});
  window->play_move({700, 320});
  // Each move schedules its own save; the handler does not cancel the earlier one but makes it do
  // nothing when it runs.
  ASSERT_EQ(pending.size(), 2U);
  EXPECT_EQ(delays, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(7),
                                                            std::chrono::milliseconds(7)}));
  // Running the first, outdated task must not write anything, or a drag would save every place it
  // passed.
  pending[0]();
  EXPECT_TRUE(settings_snapshot(shell->settings_store).voice_positions.empty())
      << "a move that was followed by another saved";
  pending[1]();
  EXPECT_EQ(settings_snapshot(shell->settings_store).voice_positions,
            (std::map<std::string, Point>{{"DP-1", Point{700, 320}}}));
  // The place is written to the settings file itself, not only to the in-memory store.
  EXPECT_NE(settings_file().find("\"DP-1\""), std::string::npos);

  // Dragged onto the unnamed monitor at scale 2: the panel's centre decides, the place is
  // stored in logical pixels.
  window->scale = 2;
  window->play_move({1801, 301});
  pending.back()();
  // Anchor: 1801 + 180*2 = 2161 (second monitor); place 1801/2 = 900.5 -> 901, 301/2 -> 151.
  EXPECT_EQ(settings_snapshot(shell->settings_store).voice_positions.at("display"),
            (Point{901, 151}));
}

TEST_F(VoiceOverlay, APlaceIsNotSavedWhenTheWindowOrItsMonitorCannotBeFound) {
  auto* window = build_overlay();
  ASSERT_NE(window, nullptr);
  // The save runs but finds no monitor under the panel's centre, so nothing is stored.
  window->play_move({-5000, -5000});  // the panel's centre lies on no monitor
  pending.back()();
  // Without the window's scale factor a logical place cannot be derived, so this save is dropped
  // too.
  window->failing.insert("scale_factor");
  window->play_move({500, 300});
  pending.back()();
  EXPECT_TRUE(settings_snapshot(shell->settings_store).voice_positions.empty());
  window->failing.clear();
  window->play_move({500, 300});
  // The overlay is destroyed while its save is still pending; the task must then find no window
  // and save nothing.
  ASSERT_TRUE(window->destroy());
  fake->pump();
  pending.back()();
  EXPECT_TRUE(settings_snapshot(shell->settings_store).voice_positions.empty());
  EXPECT_EQ(closed, 1);
}

TEST_F(VoiceOverlay, AScaleChangeKeeps360By600LogicalAndReclips) {
  auto* window = build_overlay();
  ASSERT_NE(window, nullptr);
  *shell->overlay_layout.lock() = OverlayLayout{300, 400};
  window->scale = 2;
  const auto mark = fake->calls().size();
  WindowEvent event;
  event.kind = WindowEvent::Kind::ScaleFactorChanged;
  event.scale_factor = 2;
  window->play_window_event(event);
  // The physical size is set first, then the logical 360 x 600, then the drawn and the input
  // shape, in this order.
  EXPECT_EQ(calls_since(mark, "voice set_"),
            (std::vector<std::string>{"voice set_size", "voice set_size logical 360x600",
                                      "voice set_shape", "voice set_input_shape"}));
  // 360 x 600 logical at scale 2 is 720 x 1200 physical.
  EXPECT_EQ(window->inner, (framework::PhysicalSize{720, 1200}));
  EXPECT_EQ(window->shape, overlay_drawn_shape({300, 400}));
  EXPECT_EQ(window->input_shape, overlay_input_shape({300, 400}));
}

TEST_F(VoiceOverlay, ADisplayChangeDuringACallReassertsAndMarksTheOverlayStale) {
  auto* window = build_overlay();
  ASSERT_NE(window, nullptr);
  // Both properties are spoiled first, so the test can see the display change restore them.
  window->always_on_top = false;
  window->background_color = framework::Rgba{255, 255, 255, 255};
  call_on = true;
  WindowEvent event;
  event.kind = WindowEvent::Kind::DisplayChanged;
  window->play_window_event(event);
  // The same window object survives: during a call the overlay is kept, not rebuilt.
  ASSERT_EQ(fake->window("voice"), window);
  EXPECT_TRUE(shell->overlay_stale.load());
  EXPECT_TRUE(window->always_on_top);
  EXPECT_EQ(window->background_color, (framework::Rgba{0, 0, 0, 0}));
  EXPECT_EQ(closed, 0);
}

TEST_F(VoiceOverlay, ADisplayChangeWithNoCallDestroysTheHiddenOverlay) {
  auto* window = build_overlay();
  ASSERT_NE(window, nullptr);
  call_on = false;
  WindowEvent event;
  event.kind = WindowEvent::Kind::DisplayChanged;
  window->play_window_event(event);
  // With no call the overlay is destroyed instead of being marked stale, and the close hook runs
  // once.
  EXPECT_EQ(fake->window("voice"), nullptr);
  EXPECT_FALSE(shell->overlay_stale.load());
  EXPECT_EQ(closed, 1);
  // Without an overlay there is nothing to do.
  reassert_overlay_topmost(*app, *shell, true);
  EXPECT_FALSE(shell->overlay_stale.load());
}

}  // namespace
}  // namespace nrv::app
