// The desktop helper's acting commands, their parts that need no desktop: the argument lists
// the engine sends, the point and wheel arguments, the fixed key table with its refusals, and
// where an element is placed from what its toolkit and X say.

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "element_place.hpp"
#include "key_table.hpp"
#include "nrv/base/key_names.hpp"
#include "pointer_arguments.hpp"

namespace nrv::desktop {
namespace {

CommandLine parsed(const std::vector<std::string>& args) {
  auto line = parse_command_line(args);
  EXPECT_TRUE(line.has_value()) << (line ? "" : line.error().message);
  return line.value_or(CommandLine{});
}

TEST(AgentDesktopActingLines, AcceptsTheEngineActingCommandsAndRefusesTheRest) {
  struct Case {
    std::vector<std::string> args;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {{"--headed", "double-click", "e1.7", "--session", "norvessa"}, true},
      {{"click", "e1.7", "--session", "norvessa"}, true},
      {{"--headed", "right-click", "e1.7", "--session", "norvessa"}, true},
      {{"--headed", "mouse-click", "--xy=200,100", "--button", "left", "--count", "1"}, true},
      {{"scroll", "e1.7", "--direction", "down", "--amount", "3", "--session", "norvessa"}, true},
      {{"--headed", "mouse-wheel", "--x=10", "--y=20", "--dy", "-3"}, true},
      {{"--headed", "mouse-wheel", "--x=10", "--y=20", "--dx", "5"}, true},
      {{"press", "ctrl+shift+t", "--force", "--app", "Editor"}, true},
      {{"press", "return", "--force", "--window-id", "w-42"}, true},
      {{"--headed", "press", "escape", "--force"}, true},
      {{"--headed", "launch", "Text Editor", "--activate"}, true},
      {{"click", "--session", "norvessa"}, false},
      {{"click", "-e1", "--session", "norvessa"}, false},
      {{"launch", "-x", "--activate"}, false},
      {{"launch", "App", "--activate=yes"}, false},
      {{"mouse-click", "--xy"}, false},
      {{"press", "a", "--forcefully"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(parse_command_line(c.args).has_value(), c.accepted);
  }
  // A negative wheel delta is the option's value, not an option.
  EXPECT_EQ(parsed({"mouse-wheel", "--x=10", "--y=20", "--dy", "-3"}).option("--dy"), "-3");
  EXPECT_EQ(parsed({"mouse-click", "--xy=5,6"}).option("--xy"), "5,6");
}

TEST(AgentDesktopActingLines, ReadsMouseClickPointsButtonsAndCounts) {
  const auto ok = mouse_click_arguments(
      parsed({"mouse-click", "--xy=200,100", "--button", "right", "--count", "2"}));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->point.x, 200);
  EXPECT_EQ(ok->point.y, 100);
  EXPECT_EQ(ok->button, MouseButton::Right);
  EXPECT_EQ(ok->count, 2);
  const auto half = mouse_click_arguments(parsed({"mouse-click", "--xy=10.4,10.5"}));
  ASSERT_TRUE(half.has_value());
  EXPECT_EQ(half->point.x, 10);
  EXPECT_EQ(half->point.y, 11);
  EXPECT_EQ(half->button, MouseButton::Left);
  EXPECT_EQ(half->count, 1);

  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"mouse-click", "--xy=NaN,NaN", "--button", "left", "--count", "1"},
           {"mouse-click", "--xy=10,NaN"},
           {"mouse-click", "--xy=10"},
           {"mouse-click", "--xy=10,20", "--button", "back"},
           {"mouse-click", "--xy=10,20", "--button", "Left"},
           {"mouse-click", "--xy=10,20", "--count", "NaN"},
           {"mouse-click", "--xy=10,20", "--count", "0"},
           {"mouse-click", "--xy=10,20", "--count", "1.5"},
           {"mouse-click", "--xy=10,20", "--count", "4"},
           {"mouse-click", "--xy=1e400,20"},
       }) {
    SCOPED_TRACE(::testing::PrintToString(bad));
    const auto refused = mouse_click_arguments(parsed(bad));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, "INVALID_ARGS");
  }
}

TEST(AgentDesktopActingLines, WheelDeltasPickTheirButtons) {
  struct Case {
    std::vector<std::string> delta;
    unsigned vertical_button;
    int vertical_steps;
    unsigned horizontal_button;
    int horizontal_steps;
  };
  const std::vector<Case> cases = {
      {{"--dy", "3"}, 4, 3, 0, 0},  {{"--dy", "-3"}, 5, 3, 0, 0},  {{"--dx", "5"}, 0, 0, 6, 5},
      {{"--dx", "-5"}, 0, 0, 7, 5}, {{"--dy", "2.6"}, 4, 3, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.delta));
    std::vector<std::string> args{"mouse-wheel", "--x=1", "--y=2"};
    args.insert(args.end(), c.delta.begin(), c.delta.end());
    const auto wheel = mouse_wheel_arguments(parsed(args));
    ASSERT_TRUE(wheel.has_value());
    EXPECT_EQ(wheel->vertical.steps, c.vertical_steps);
    if (c.vertical_steps > 0) {
      EXPECT_EQ(wheel->vertical.button, c.vertical_button);
    }
    EXPECT_EQ(wheel->horizontal.steps, c.horizontal_steps);
    if (c.horizontal_steps > 0) {
      EXPECT_EQ(wheel->horizontal.button, c.horizontal_button);
    }
  }
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"mouse-wheel", "--x=1", "--y=2"},
           {"mouse-wheel", "--x=1", "--dy", "3"},
           {"mouse-wheel", "--x=NaN", "--y=2", "--dy", "3"},
           {"mouse-wheel", "--x=1", "--y=2", "--dy", "NaN"},
           {"mouse-wheel", "--x=1", "--y=2", "--dy", "1000"},
       }) {
    SCOPED_TRACE(::testing::PrintToString(bad));
    EXPECT_FALSE(mouse_wheel_arguments(parsed(bad)).has_value());
  }

  const auto scroll_default = scroll_arguments(parsed({"scroll", "r.1"}));
  ASSERT_TRUE(scroll_default.has_value());
  EXPECT_EQ(scroll_default->button, 5U);
  EXPECT_EQ(scroll_default->steps, 3);
  const auto left =
      scroll_arguments(parsed({"scroll", "r.1", "--direction", "left", "--amount", "5"}));
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->button, 6U);
  EXPECT_EQ(left->steps, 5);
  EXPECT_FALSE(scroll_arguments(parsed({"scroll", "r.1", "--direction", "sideways"})).has_value());
  EXPECT_FALSE(scroll_arguments(parsed({"scroll", "r.1", "--amount", "NaN"})).has_value());
}

TEST(AgentDesktopKeyTable, PressesOnlyKeysOfItsOwnTable) {
  struct Case {
    std::string keys;
    std::vector<unsigned long> keysyms;
  };
  const std::vector<Case> accepted = {
      {"escape", {XK_Escape}},
      {"return", {XK_Return}},
      {"delete", {XK_BackSpace}},
      {"quote", {XK_apostrophe}},
      {"leftbracket", {XK_bracketleft}},
      {"rightbracket", {XK_bracketright}},
      {"F5", {XK_F5}},
      {"ctrl+a", {XK_Control_L, XK_a}},
      {"ctrl+shift+T", {XK_Control_L, XK_Shift_L, XK_t}},
      {"ctrl+shift+equal", {XK_Control_L, XK_Shift_L, XK_equal}},
      // A combination the agent sent as one text arrives with the agent's own names.
      {"cmd+c", {XK_Control_L, XK_c}},
      {"Meta+v", {XK_Control_L, XK_v}},
      {"super+z", {XK_Control_L, XK_z}},
      {"command+x", {XK_Control_L, XK_x}},
      {"control+enter", {XK_Control_L, XK_Return}},
      {"option+left", {XK_Alt_L, XK_Left}},
      {"opt+backspace", {XK_Alt_L, XK_BackSpace}},
      {"ctrl+plus", {XK_Control_L, XK_Shift_L, XK_equal}},
      {"a+ctrl", {XK_Control_L, XK_a}},
      {"alt+f4", {XK_Alt_L, XK_F4}},
      {"ctrl+alt+t", {XK_Control_L, XK_Alt_L, XK_t}},
      {"end", {XK_End}},
      {"Home", {XK_Home}},
      {"ctrl+End", {XK_Control_L, XK_End}},
      {"shift+home", {XK_Shift_L, XK_Home}},
      {"pageup", {XK_Page_Up}},
      {"Page_Down", {XK_Page_Down}},
      {"insert", {XK_Insert}},
      {"forwarddelete", {XK_Delete}},
      {"ctrl+forwarddelete", {XK_Control_L, XK_Delete}},
      {"menu", {XK_Menu}},
      {"kp_subtract", {XK_KP_Subtract}},
      {"kp_enter", {XK_KP_Enter}},
      {"numpadadd", {XK_KP_Add}},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.keys);
    const auto keysyms = parse_key_combination(c.keys);
    ASSERT_TRUE(keysyms.has_value()) << keysyms.error().message;
    EXPECT_EQ(*keysyms, c.keysyms);
  }
  // Names the X library would know but the table does not: power, sleep, log-out and the
  // server's own end; the console switches; malformed combinations.
  for (const std::string refused : {"XF86PowerOff",
                                    "XF86Sleep",
                                    "XF86LogOff",
                                    "Terminate_Server",
                                    "ctrl+alt+F1",
                                    "ctrl+alt+f2",
                                    "control+option+F12",
                                    "ctrl+alt+delete",
                                    "ctrl+alt+backspace",
                                    "ctrl+alt+forwarddelete",
                                    "control+alt+shift+forwarddelete",
                                    "XF86Eject",
                                    "super_l",
                                    "Super_L",
                                    "ctrl+",
                                    "+",
                                    "",
                                    "ctrl++a",
                                    "hyper+a",
                                    "é"}) {
    SCOPED_TRACE(refused);
    const auto keysyms = parse_key_combination(refused);
    ASSERT_FALSE(keysyms.has_value());
    EXPECT_EQ(keysyms.error().code, "KEY_REFUSED");
    EXPECT_FALSE(keysyms.error().message.empty());
  }
}

// The helper presses exactly what the shared key-name table says each name presses, so the
// guard, which judges by that table, judges the key that is pressed.
TEST(AgentDesktopKeys, PressesWhatTheSharedTableSaysOfEveryName) {
  std::size_t walked = 0;
  for (const KeyName& key : key_names()) {
    SCOPED_TRACE(key.name);
    const auto keysyms = parse_key_combination(key.name);
    if (!key.helper_takes) {
      ASSERT_FALSE(keysyms.has_value());
      EXPECT_EQ(keysyms.error().code, "KEY_REFUSED");
      continue;
    }
    ASSERT_TRUE(keysyms.has_value()) << keysyms.error().message;
    EXPECT_EQ(*keysyms, key.keysyms);
    ++walked;
  }
  EXPECT_GT(walked, 100U);
  // The names pressed as Enter and as Control, by X's own keysyms.
  for (const char* enter : {"return", "enter", "kp_enter", "numpadenter", "KP_Enter"}) {
    const auto keysyms = parse_key_combination(enter);
    ASSERT_TRUE(keysyms.has_value()) << enter;
    EXPECT_TRUE(keysyms->back() == XK_Return || keysyms->back() == XK_KP_Enter) << enter;
    EXPECT_TRUE(presses_enter(enter)) << enter;
  }
  for (const char* control : {"ctrl", "control", "cmd", "command", "meta", "super", "SUPER"}) {
    const auto keysyms = parse_key_combination(control);
    ASSERT_TRUE(keysyms.has_value()) << control;
    EXPECT_EQ(*keysyms, std::vector<unsigned long>{XK_Control_L}) << control;
    EXPECT_TRUE(presses_control(control)) << control;
  }
}

// Where a click goes, from the element's box as the toolkit says it and its window's as the
// toolkit and X say them: a toolkit that misplaces or scales its window is placed by X's window.
TEST(AgentDesktopElementPlace, PlacesTheElementWithinTheWindowXShows) {
  struct Case {
    const char* label;
    PlaceFacts facts;
    std::optional<Rect> placed;
  };
  const Rect client{320, 207, 960, 600};
  const Rect outer{319, 187, 962, 621};
  const std::vector<Case> cases = {
      {"agreeing toolkit", {{400, 300, 80, 24}, client, client, outer}, Rect{400, 300, 80, 24}},
      {"no window known",
       {{400, 300, 80, 24}, std::nullopt, client, outer},
       Rect{400, 300, 80, 24}},
      {"window placed 21 px too high",
       {{400, 279, 80, 24}, Rect{320, 186, 960, 600}, client, outer},
       Rect{400, 300, 80, 24}},
      {"window counted with its frame (Java)",
       {{400, 300, 80, 24}, outer, client, outer},
       Rect{400, 300, 80, 24}},
      // Okular on a screen of scale 1.043: its window of 1043 x 666 pixels is 1000 x 639 of its
      // own, and its button shows at 203, 804.
      {"scaled window",
       {{195, 772, 138, 24},
        Rect{1, 316, 1000, 639},
        Rect{1, 329, 1043, 666},
        Rect{0, 309, 1045, 691}},
       Rect{203, 804, 144, 25}},
      {"window of another size",
       {{400, 300, 80, 24}, Rect{320, 207, 500, 600}, client, outer},
       std::nullopt},
  };
  for (const Case& c : cases) {
    const auto placed = placed_box(c.facts);
    ASSERT_EQ(placed.has_value(), c.placed.has_value()) << c.label;
    if (placed) {
      EXPECT_EQ(placed->x, c.placed->x) << c.label;
      EXPECT_EQ(placed->y, c.placed->y) << c.label;
      EXPECT_EQ(placed->width, c.placed->width) << c.label;
      EXPECT_EQ(placed->height, c.placed->height) << c.label;
    }
  }
}

// An item of an open popup is placed where the app put its popup: the toolkit's box where its
// pixels are X's, else scaled from the screen's corner by its top-level window's scale, provided
// the menu that holds it, scaled alike, is the popup X shows.
TEST(AgentDesktopElementPlace, PlacesAPopupsItemWhereItsAppPutThePopup) {
  // Okular on a screen of scale 1.0417: its window of 852 x 534 pixels is 818 x 512 of its own;
  // its Settings menu is a popup of 394 x 242 at 503, 160, whose last item shows at 378 to 402.
  const auto okular_scale =
      pixel_scale(Rect{205, 134, 818, 512}, Rect{214, 140, 852, 534}, Rect{213, 120, 854, 555});
  ASSERT_TRUE(okular_scale.has_value());
  const Rect okular_item{483, 363, 378, 23};
  const Rect okular_menu{483, 154, 378, 232};
  const Rect okular_popup{503, 160, 394, 242};
  struct Case {
    const char* label;
    PopupFacts facts;
    std::optional<Rect> placed;
  };
  const std::vector<Case> cases = {
      {"pixels of X's own",
       {{410, 250, 120, 22}, Rect{400, 200, 140, 300}, 1.0, Rect{398, 198, 144, 304}},
       Rect{410, 250, 120, 22}},
      {"pixels of X's own, the menu being the item's title in a menu bar (GTK)",
       {{410, 250, 120, 22}, Rect{410, 170, 40, 22}, 1.0, Rect{398, 198, 144, 304}},
       Rect{410, 250, 120, 22}},
      {"scaled pixels",
       {okular_item, okular_menu, *okular_scale, okular_popup},
       Rect{503, 378, 394, 24}},
      {"scaled pixels, the menu unknown",
       {okular_item, std::nullopt, *okular_scale, okular_popup},
       std::nullopt},
      {"scaled pixels, the popup another menu (a submenu beside it)",
       {okular_item, okular_menu, *okular_scale, Rect{897, 360, 240, 120}},
       std::nullopt},
      {"scaled pixels, the popup placed elsewhere than the scale says",
       {okular_item, okular_menu, *okular_scale, Rect{503, 181, 394, 242}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    const auto placed = popup_box(c.facts);
    ASSERT_EQ(placed.has_value(), c.placed.has_value()) << c.label;
    if (placed) {
      EXPECT_EQ(placed->x, c.placed->x) << c.label;
      EXPECT_EQ(placed->y, c.placed->y) << c.label;
      EXPECT_EQ(placed->width, c.placed->width) << c.label;
      EXPECT_EQ(placed->height, c.placed->height) << c.label;
    }
  }
}

// The scale of a toolkit's pixels, from its window's size as it and X give it.
TEST(AgentDesktopElementPlace, TellsTheScaleOfAToolkitsPixelsFromItsWindow) {
  struct Case {
    const char* label;
    Rect frame;
    std::optional<double> scale;
  };
  const Rect client{320, 207, 960, 600};
  const Rect outer{319, 187, 962, 621};
  const std::vector<Case> cases = {
      {"the window's own area", Rect{0, 0, 958, 601}, 1.0},
      {"the framed window", Rect{0, 0, 962, 621}, 1.0},
      {"a scaled window", Rect{0, 0, 922, 576}, 960.0 / 922.0},
      {"a window of another shape", Rect{0, 0, 500, 600}, std::nullopt},
      {"a window far too small", Rect{0, 0, 96, 60}, std::nullopt},
      {"no size", Rect{0, 0, 0, 0}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto scale = pixel_scale(c.frame, client, outer);
    ASSERT_EQ(scale.has_value(), c.scale.has_value()) << c.label;
    if (scale) {
      EXPECT_DOUBLE_EQ(*scale, *c.scale) << c.label;
    }
  }
}

}  // namespace
}  // namespace nrv::desktop
