/*
 * Tests describe_desktop_step, which turns a tool call into a StepDescription by asking a scripted
 * engine for the focused element, the element at a point, the focus roles, the window list and the
 * app list, then filling fields from the answers. ToolScriptEngine records every call, so each
 * test checks both which tools were asked, in what order and with which arguments, and the
 * description that results. The coroutine is run to completion on an io_context; tables build a
 * fresh engine and io_context per case so that recorded calls of one case never mix with
 * another's. same_pid and window_front_order, which pick the front window, are checked directly.
 */
#include "nrv/computer/step_description.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <vector>

#include "async_run.hpp"
#include "guard_printers.hpp"
#include "nrv/computer/element_registry.hpp"
#include "tool_script_engine.hpp"

namespace nrv {
namespace {

using test::ToolScriptEngine;

class DescribeStep : public ::testing::Test {
 protected:
  // Runs describe_desktop_step to completion with the fixture's engine, registry and deadline;
  // nullopt means the tool is not one the function describes.
  std::optional<StepDescription> describe(ToolCall tool) {
    return test::run_until_done(io_, describe_desktop_step(engine_, elements_, tool, deadline_));
  }
  // Records a failure when no description comes back and then returns a default StepDescription,
  // so the caller's field checks still run instead of crashing on an empty optional.
  StepDescription describe_some(ToolCall tool) {
    auto step = describe(std::move(tool));
    EXPECT_TRUE(step.has_value());
    return step.value_or(StepDescription{});
  }
  // Scans every recorded call and keeps the arguments of the latest call to the named tool; a null
  // Json means the tool was never asked.
  Json last_args(const std::string& tool) const {
    Json found;
    for (const auto& call : engine_.calls()) {
      if (call.tool == tool) {
        found = call.arguments;
      }
    }
    return found;
  }

  boost::asio::io_context io_;
  ToolScriptEngine engine_;
  ElementRegistry elements_;
  // Handed to every engine call; the deadline test cancels it after the calls to see that each
  // recorded token follows it.
  CancellationToken deadline_;
};

// Scroll, window-state and open-app calls yield no description, and no engine tool is asked for
// them.
TEST_F(DescribeStep, DescribesOnlyTheFourTargetingTools) {
  EXPECT_EQ(describe(ScrollArgs{Json{{"x", 1}, {"y", 2}}}), std::nullopt);
  EXPECT_EQ(describe(GetWindowStateArgs{}), std::nullopt);
  EXPECT_EQ(describe(OpenAppArgs{.name = "Notes"}), std::nullopt);
  EXPECT_TRUE(engine_.calls().empty());
}

TEST_F(DescribeStep, ReadsTheKeyOfKeySteps) {
  struct Case {
    ToolCall tool;
    std::optional<std::string> key;
  };
  // Hotkey keys must be an array, and entries that are not strings are dropped, so ["ctrl", 5,
  // "s"] reads as ctrl+s and an empty array as an empty key. A string or missing keys value gives
  // no key. A press_key key is kept verbatim with its blanks, a numeric key gives none, and a key
  // field on a click is ignored.
  const std::vector<Case> cases{
      {HotkeyArgs{Json{{"keys", Json::array({"ctrl", 5, "s"})}}}, "ctrl+s"},
      {HotkeyArgs{Json{{"keys", Json::array()}}}, ""},
      {HotkeyArgs{Json{{"keys", "ctrl+s"}}}, std::nullopt},
      {HotkeyArgs{}, std::nullopt},
      {PressKeyArgs{Json{{"key", " Tab "}}}, " Tab "},
      {PressKeyArgs{Json{{"key", 7}}}, std::nullopt},
      {ClickArgs{Json{{"key", "enter"}}}, std::nullopt},
  };
  // Whatever the key, each of these tools still gives a desktop description whose action is the
  // tool's name.
  for (const auto& c : cases) {
    const StepDescription step = describe_some(c.tool);
    EXPECT_EQ(step.key, c.key) << tool_name(c.tool);
    EXPECT_EQ(step.action, tool_name(c.tool));
    EXPECT_EQ(step.surface, StepSurface::desktop);
  }
}

TEST_F(DescribeStep, TypingStepsAreDescribedFromTheFocusedElement) {
  // The focused element's answer fills role, field type and the window fields. The empty name
  // gives way to the description as the step's name, and the answer's fingerprint becomes
  // expected_focus.
  engine_.answer_structured(
      "get_focused_element",
      Json{{"focused",
            {{"role", "AXTextField"},
             {"field_type", "email"},
             {"name", ""},
             {"description", "Recipient"}}},
           {"window",
            {{"app_name", "Mail"}, {"bundle_id", "com.example.mail"}, {"title", "New message"}}},
           {"fingerprint", "fp-1"}});
  const StepDescription step = describe_some(
      TypeTextArgs{Json{{"text", "hi"}, {"pid", 42}, {"window_id", "w9"}, {"x", 1}, {"y", 2}}});
  EXPECT_EQ(engine_.tools_called(), std::vector<std::string>{"get_focused_element"});
  // Only pid and window_id are forwarded to the focus query; the typed text and the point stay out
  // of it.
  EXPECT_EQ(last_args("get_focused_element"), (Json{{"pid", 42}, {"window_id", "w9"}}));
  EXPECT_EQ(step, (StepDescription{.action = "type_text",
                                   .role = "AXTextField",
                                   .name = "Recipient",
                                   .field_type = "email",
                                   .app = "Mail",
                                   .app_id = "com.example.mail",
                                   .window = "New message",
                                   .surface = StepSurface::desktop,
                                   .element_known = true,
                                   .expected_focus = "fp-1"}));
}

TEST_F(DescribeStep, FocusedAnswerWithoutElementStillIdentifiesTheTarget) {
  // A null focused element still counts as known, because the window and fingerprint identify the
  // target; only the element's own fields stay empty.
  engine_.answer_structured("get_focused_element",
                            Json{{"focused", nullptr},
                                 {"window", {{"app_name", "Notes"}, {"bundle_id", ""}}},
                                 {"fingerprint", "fp-2"}});
  const StepDescription step = describe_some(PressKeyArgs{Json{{"key", "a"}}});
  EXPECT_EQ(engine_.tools_called(), std::vector<std::string>{"get_focused_element"});
  // With no pid or window id in the call, the focus query gets an empty object.
  EXPECT_EQ(last_args("get_focused_element"), Json::object());
  EXPECT_TRUE(step.element_known);
  EXPECT_EQ(step.role, std::nullopt);
  EXPECT_EQ(step.app_id, "Notes") << "an empty bundle id counts as none";
  EXPECT_EQ(step.expected_focus, "fp-2");
}

// Steps that type (and Enter and Space) are described from the focused element; every other key
// step reads the focused element too, for its role only, beside a description taken from the
// window in front.
TEST_F(DescribeStep, WhichStepsAskForTheFocusedElement) {
  struct Case {
    ToolCall tool;
    bool asks_focus;  // for the target, or for the roles beside it
    bool described_from_focus;
  };
  // Typing, plain letters, every Enter spelling, space, and hotkeys with shift or super are
  // described from the focused element. Tab, hotkeys with ctrl or alt, and a press_key with no key
  // read only the focus roles. A click, and any step carrying an element_token, ask for neither.
  const std::vector<Case> cases{
      {TypeTextArgs{Json{{"text", "x"}}}, true, true},
      {PressKeyArgs{Json{{"key", "a"}}}, true, true},
      {PressKeyArgs{Json{{"key", "Enter"}}}, true, true},
      {PressKeyArgs{Json{{"key", "kp_enter"}}}, true, true},
      {PressKeyArgs{Json{{"key", "KP_Enter"}}}, true, true},
      {PressKeyArgs{Json{{"key", "space"}}}, true, true},
      {HotkeyArgs{Json{{"keys", {"shift", "a"}}}}, true, true},
      {HotkeyArgs{Json{{"keys", {"super", "v"}}}}, true, true},
      {PressKeyArgs{Json{{"key", "tab"}}}, true, false},
      {HotkeyArgs{Json{{"keys", {"ctrl", "s"}}}}, true, false},
      {HotkeyArgs{Json{{"keys", {"ctrl", "j"}}}}, true, false},
      {HotkeyArgs{Json{{"keys", {"alt", "a"}}}}, true, false},
      {PressKeyArgs{}, true, false},
      {ClickArgs{Json{{"x", 1}, {"y", 2}}}, false, false},
      {TypeTextArgs{Json{{"text", "x"}, {"element_token", "s0000000a:1"}}}, false, false},
      {PressKeyArgs{Json{{"key", "a"}, {"element_token", "s0000000a:1"}}}, false, false},
      {HotkeyArgs{Json{{"keys", {"ctrl", "j"}}, {"element_token", "s0000000a:1"}}}, false, false},
  };
  // Each case gets a fresh engine that answers both focus tools with the same terminal role, so
  // the first tool asked shows which path was taken and where the role lands.
  for (const auto& c : cases) {
    ToolScriptEngine engine;
    engine.answer_structured(
        "get_focused_element",
        Json{{"focused", {{"role", "terminal"}, {"name", "Terminal"}}},
             {"window", {{"app_name", "Geany"}, {"title", "untitled - Geany"}}},
             {"fingerprint", "fp-t"}});
    engine.answer_structured("get_focus_roles", Json{{"roles", {"terminal"}}});
    boost::asio::io_context io;
    const auto step =
        test::run_until_done(io, describe_desktop_step(engine, elements_, c.tool, deadline_));
    ASSERT_TRUE(step);
    const auto tools = engine.tools_called();
    const std::string what = std::string(tool_name(c.tool)) + " " + raw_args(c.tool)->dump();
    const std::string first = tools.empty() ? std::string() : tools.front();
    EXPECT_EQ(first == "get_focused_element", c.described_from_focus) << what;
    // The roles query comes first only on the key path that is not described from focus.
    EXPECT_EQ(first == "get_focus_roles", c.asks_focus && !c.described_from_focus) << what;
    EXPECT_EQ(step->element_known, c.described_from_focus) << what;
    EXPECT_EQ(step->role,
              c.described_from_focus ? std::optional<std::string>("terminal") : std::nullopt)
        << what;
    // The same terminal role goes to role when the step is described from focus, and to
    // receiver_role when only the roles were read.
    EXPECT_EQ(step->receiver_role, c.asks_focus && !c.described_from_focus
                                       ? std::optional<std::string>("terminal")
                                       : std::nullopt)
        << what;
  }
}

// A key step that does not type keeps the focused control's role beside its description: the
// target, and so the fingerprint an OK was given for, is the one it had before; a focus that
// cannot be read leaves the step as it was.
TEST_F(DescribeStep, KeyStepsThatDoNotTypeCarryTheFocusedRoleBesideTheTarget) {
  struct Case {
    EngineResult focus;
    std::optional<std::string> receiver_role;
    const char* why;
  };
  // A terminal is chosen even when a tab also claims the focus, and a single other role such as
  // text is kept. Several roles with no terminal, an empty role, an empty list, a value that is no
  // list, an engine failure and an error outcome all leave receiver_role unset.
  const std::vector<Case> cases{
      {EngineOutcome{.structured = Json{{"roles", {"terminal"}}}}, "terminal", "a terminal"},
      // Kate's terminal panel: its tab bar keeps the focus mark beside the terminal.
      {EngineOutcome{.structured = Json{{"roles", {"tab", "terminal"}}}}, "terminal",
       "a terminal among the controls that claim the focus"},
      {EngineOutcome{.structured = Json{{"roles", {"text"}}}}, "text", "an editor"},
      {EngineOutcome{.structured = Json{{"roles", {"tab", "generic"}}}}, std::nullopt,
       "several claim it, none a terminal"},
      {EngineOutcome{.structured = Json{{"roles", {""}}}}, std::nullopt, "no role"},
      {EngineOutcome{.structured = Json{{"roles", Json::array()}}}, std::nullopt, "no focus"},
      {EngineOutcome{.structured = Json{{"roles", "terminal"}}}, std::nullopt, "not a list"},
      {std::unexpected(std::string("down")), std::nullopt, "engine failure"},
      {EngineOutcome{.text = "no", .structured = Json{{"roles", {"terminal"}}}, .is_error = true},
       std::nullopt, "error outcome"},
  };
  for (const auto& c : cases) {
    ToolScriptEngine engine;
    engine.answer("get_focus_roles", c.focus);
    engine.answer_structured(
        "list_windows",
        Json{{"windows", {{{"pid", 5}, {"app_name", "Kate"}, {"title", "a.txt — Kate"}}}}});
    boost::asio::io_context io;
    const auto step = test::run_until_done(
        io,
        describe_desktop_step(engine, elements_,
                              HotkeyArgs{Json{{"keys", {"ctrl", "j"}}, {"pid", 5}}}, deadline_));
    ASSERT_TRUE(step) << c.why;
    // The roles query comes first, then the description is taken from the window list and app
    // list; the app list has no answer here, so app_id falls back to the window's app name.
    EXPECT_EQ(engine.tools_called(),
              (std::vector<std::string>{"get_focus_roles", "list_windows", "list_apps"}))
        << c.why;
    // The roles query receives the step's pid, so it reads the focus of the same process the step
    // targets.
    EXPECT_EQ(engine.calls().front().arguments, (Json{{"pid", 5}})) << c.why;
    StepDescription expected{.action = "hotkey",
                             .app = "Kate",
                             .app_id = "Kate",
                             .window = "a.txt — Kate",
                             .key = "ctrl+j",
                             .surface = StepSurface::desktop};
    // receiver_role is the only field that varies between rows; every other field comes from the
    // window and the keys.
    expected.receiver_role = c.receiver_role;
    EXPECT_EQ(*step, expected) << c.why;
  }
}

// The middle button pastes the primary selection where it is pressed: a middle click by point
// asks for the element there, and only it.
TEST_F(DescribeStep, AMiddleClickByPointAsksForTheElementUnderThePoint) {
  struct Case {
    Json args;
    bool asks;
  };
  // Only a middle click that has both x and y and no element_token asks for the element under the
  // point; a missing button counts as no middle click.
  const std::vector<Case> cases{
      {{{"x", 10}, {"y", 20}, {"button", "middle"}}, true},
      {{{"x", 10}, {"y", 20}, {"button", "middle"}, {"window_id", 7}, {"pid", 3}}, true},
      {{{"x", 10}, {"y", 20}}, false},
      {{{"x", 10}, {"y", 20}, {"button", "left"}}, false},
      {{{"x", 10}, {"y", 20}, {"button", "right"}}, false},
      {{{"button", "middle"}}, false},
      {{{"x", 10}, {"y", 20}, {"button", "middle"}, {"element_token", "s0000000a:1"}}, false},
  };
  for (const auto& c : cases) {
    ToolScriptEngine engine;
    engine.answer_structured("get_element_at_point",
                             Json{{"element", {{"role", "terminal"}, {"name", "Terminal"}}}});
    boost::asio::io_context io;
    const auto step = test::run_until_done(
        io, describe_desktop_step(engine, elements_, ClickArgs{c.args}, deadline_));
    ASSERT_TRUE(step);
    const auto tools = engine.tools_called();
    const bool asked = std::find(tools.begin(), tools.end(), "get_element_at_point") != tools.end();
    EXPECT_EQ(asked, c.asks) << c.args.dump();
    EXPECT_EQ(step->receiver_role, c.asks ? std::optional<std::string>("terminal") : std::nullopt)
        << c.args.dump();
    if (c.asks) {
      // The point query gets the click's arguments with button removed, keeping window_id and pid
      // when present.
      Json expected = c.args;
      expected.erase("button");
      EXPECT_EQ(engine.calls().front().arguments, expected);
      // The element found only fills receiver_role; element_known stays false and point keeps its
      // x,y text.
      EXPECT_FALSE(step->element_known) << "the click is still judged by its point";
      EXPECT_EQ(step->point, "10,20");
    }
  }

  // An answer without an element, or a failed one, leaves the click as it was.
  for (const EngineResult& answer :
       {EngineResult(EngineOutcome{.structured = Json{{"element", nullptr}}}),
        EngineResult(std::unexpected(std::string("no such tool")))}) {
    ToolScriptEngine engine;
    engine.answer("get_element_at_point", answer);
    boost::asio::io_context io;
    const auto step = test::run_until_done(
        io, describe_desktop_step(engine, elements_,
                                  ClickArgs{Json{{"x", 1}, {"y", 2}, {"button", "middle"}}},
                                  deadline_));
    ASSERT_TRUE(step);
    // Neither the window list nor the app list is answered here, so only action and point are set
    // and every other field keeps its default.
    EXPECT_EQ(*step, (StepDescription{.action = "click", .point = "1,2"}));
  }
}

// A focus read that fails, reports an error, or carries no structured value falls back to the
// window list. The step then has no known element, no expected_focus, and no point, because typing
// steps take none even when x and y are given.
TEST_F(DescribeStep, FailedFocusReadFallsBackToTheWindowList) {
  struct Case {
    EngineResult focus;
    const char* why;
  };
  const std::vector<Case> cases{
      {std::unexpected(std::string("engine failed")), "engine failure"},
      {EngineOutcome{.text = "no", .structured = Json{{"focused", nullptr}}, .is_error = true},
       "error outcome"},
      {EngineOutcome{.text = "no structured value"}, "no structured value"},
  };
  for (const auto& c : cases) {
    ToolScriptEngine engine;
    engine.answer("get_focused_element", c.focus);
    engine.answer_structured("list_windows",
                             Json{{"windows", {{{"app_name", "Editor"}, {"title", "a.txt"}}}}});
    boost::asio::io_context io;
    const auto step = test::run_until_done(
        io,
        describe_desktop_step(engine, elements_,
                              TypeTextArgs{Json{{"text", "x"}, {"x", 1}, {"y", 2}}}, deadline_));
    ASSERT_TRUE(step) << c.why;
    EXPECT_EQ(engine.tools_called(),
              (std::vector<std::string>{"get_focused_element", "list_windows"}))
        << c.why;
    EXPECT_FALSE(step->element_known) << c.why;
    EXPECT_EQ(step->point, std::nullopt) << c.why << ": a typing step takes no point";
    EXPECT_EQ(step->app, "Editor") << c.why;
    EXPECT_EQ(step->app_id, "Editor") << c.why;
    EXPECT_EQ(step->window, "a.txt") << c.why;
    EXPECT_EQ(step->expected_focus, std::nullopt) << c.why;
  }
}

// What the window's desktop entry says the app is comes with the app, from the focus answer and
// from the window list alike; a window without it leaves it absent.
TEST_F(DescribeStep, TheAppsCategoryComesWithItsName) {
  struct Case {
    const char* why;
    ToolCall tool;
    Json window;
    std::optional<std::string> category;
  };
  // The category travels with the app on both paths: from the focus answer for typing, and from
  // the window list for a click. An empty or missing category leaves it unset.
  const std::vector<Case> cases{
      {"typing, from the focus", TypeTextArgs{Json{{"text", "x"}}},
       Json{{"app_name", "Sakura"}, {"app_category", "terminal"}}, "terminal"},
      {"a click, from the window list", ClickArgs{Json{{"x", 1}, {"y", 2}}},
       Json{{"app_name", "Mouse and Touchpad"}, {"app_category", "settings"}}, "settings"},
      {"an empty category is none", ClickArgs{Json{{"x", 1}, {"y", 2}}},
       Json{{"app_name", "Notes"}, {"app_category", ""}}, std::nullopt},
      {"no category", TypeTextArgs{Json{{"text", "x"}}}, Json{{"app_name", "Notes"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    ToolScriptEngine engine;
    engine.answer_structured(
        "get_focused_element",
        Json{{"focused", {{"role", "terminal"}}}, {"window", c.window}, {"fingerprint", "f"}});
    engine.answer_structured("list_windows", Json{{"windows", Json::array({c.window})}});
    boost::asio::io_context io;
    const auto step =
        test::run_until_done(io, describe_desktop_step(engine, elements_, c.tool, deadline_));
    ASSERT_TRUE(step) << c.why;
    // Both paths take the app from the window's app_name, which this loop checks against each
    // row's window.
    EXPECT_EQ(step->app, c.window["app_name"].get<std::string>()) << c.why;
    EXPECT_EQ(step->app_category, c.category) << c.why;
  }
}

// A token missing from the registry keeps the call's point but asks the engine nothing, so app,
// app_id and window stay unset rather than being taken from the front window.
TEST_F(DescribeStep, UnknownElementTokenTakesThePointButNeverTheFrontApp) {
  // The token came from some read, not necessarily of the window in front.
  engine_.answer_structured(
      "list_windows",
      Json{{"windows", {{{"app_name", "Gnumeric"}, {"title", "Book1"}, {"z_index", 3}}}}});
  const StepDescription step = describe_some(
      TypeTextArgs{Json{{"text", "x"}, {"element_token", "s0000000a:3"}, {"x", 5}, {"y", 6}}});
  EXPECT_EQ(engine_.tools_called(), std::vector<std::string>{});
  EXPECT_FALSE(step.element_known);
  EXPECT_EQ(step.point, "5,6");
  EXPECT_EQ(step.app, std::nullopt);
  EXPECT_EQ(step.app_id, std::nullopt);
  EXPECT_EQ(step.window, std::nullopt);
}

TEST_F(DescribeStep, PointIsTheCompactJsonOfXAndY) {
  struct Case {
    Json args;
    std::optional<std::string> point;
  };
  // The point is x and y, each dumped as compact JSON and joined by a comma. A string x keeps its
  // quotes, null and true appear as literals, and a missing x or y gives no point.
  const std::vector<Case> cases{
      {{{"x", 120}, {"y", 45}}, "120,45"},   {{{"x", 10.5}, {"y", 45}}, "10.5,45"},
      {{{"x", "7"}, {"y", -3}}, "\"7\",-3"}, {{{"x", nullptr}, {"y", true}}, "null,true"},
      {{{"x", 120}}, std::nullopt},          {Json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_some(ClickArgs{c.args}).point, c.point) << c.args.dump();
  }
}

TEST_F(DescribeStep, ChoosesTheFrontWindow) {
  // Three windows of pid 42 with z 3, z 7 and z 1 (the last with window id 9), and one window of
  // pid 7 with the greatest z.
  const Json pid42_z3{{"pid", 42}, {"window_id", 1}, {"z_index", 3}, {"title", "z3"}};
  const Json pid42_z7{{"pid", 42}, {"window_id", 2}, {"z_index", 7}, {"title", "z7"}};
  const Json pid42_id9{{"pid", 42}, {"window_id", 9}, {"z_index", 1}, {"title", "id9"}};
  const Json pid7_z99{{"pid", 7}, {"window_id", 3}, {"z_index", 99}, {"title", "other app"}};
  struct Case {
    Json args;
    Json windows;
    std::optional<std::string> title;
    const char* why;
  };
  // The pid filters first, and a matching window_id beats a greater z. The greatest z wins
  // otherwise, and the later window wins a tie. A pid with no window, or a string pid, picks
  // nothing rather than another app's window. A single window is chosen even when its z is no
  // number.
  const std::vector<Case> cases{
      {{{"pid", 42}}, {pid42_z3, pid42_z7, pid7_z99}, "z7", "greatest z of the pid"},
      {{{"pid", 42}, {"window_id", 9}},
       {pid42_z7, pid42_id9, pid42_z3},
       "id9",
       "the window id beats z"},
      {{{"pid", 42.0}}, {pid7_z99}, std::nullopt, "no window of the pid"},
      {{{"pid", "42"}}, {pid42_z3}, std::nullopt, "a pid that is no number matches nothing"},
      {Json::object(), {pid42_z3, pid7_z99, pid42_z7}, "other app", "greatest z of all"},
      {Json::object(),
       {{{"title", "first"}, {"z_index", 5}}, {{"title", "second"}, {"z_index", 5}}},
       "second",
       "the later window wins a tie"},
      {{{"pid", 42}},
       {{{"pid", 42}, {"z_index", 5}, {"title", "first"}},
        {{"pid", 42}, {"z_index", 5}, {"title", "second"}}},
       "second",
       "the later window wins a tie among the pid's"},
      {Json::object(), {{{"title", "only"}, {"z_index", "top"}}}, "only", "a list of one"},
  };
  for (const auto& c : cases) {
    ToolScriptEngine engine;
    engine.answer_structured("list_windows", Json{{"windows", c.windows}});
    boost::asio::io_context io;
    const auto step = test::run_until_done(
        io, describe_desktop_step(engine, elements_, ClickArgs{c.args}, deadline_));
    ASSERT_TRUE(step);
    EXPECT_EQ(step->window, c.title) << c.why;
  }
}

TEST(WindowOrder, ReadsPidWindowIdAndZIndex) {
  // Pids compare as numbers, so 42 equals 42.0; a string pid or a missing pid on either side never
  // matches.
  EXPECT_TRUE(same_pid(Json{{"pid", 42}}, Json{{"pid", 42.0}}));
  EXPECT_FALSE(same_pid(Json{{"pid", 42}}, Json{{"pid", 43}}));
  EXPECT_FALSE(same_pid(Json{{"pid", "42"}}, Json{{"pid", 42}}));
  EXPECT_FALSE(same_pid(Json::object(), Json{{"pid", 42}}));
  EXPECT_FALSE(same_pid(Json{{"pid", 42}}, Json::object()));

  struct Case {
    Json args;
    Json window;
    std::pair<bool, std::int64_t> order;
  };
  // The pair is first whether the window's window_id matches the call's, which is true when the
  // call names none, then z_index as a 64-bit integer. A float id of 9.0 matches 9, but string ids
  // never match. Any z that is not integral, such as 2.5 or 3.0, reads as 0, and so does an
  // unsigned value one past the int64 maximum.
  const std::vector<Case> cases{
      {Json::object(), {{"z_index", 4}}, {true, 4}},
      {{{"window_id", 9}}, {{"window_id", 9}, {"z_index", -2}}, {true, -2}},
      {{{"window_id", 9}}, {{"window_id", 9.0}}, {true, 0}},
      {{{"window_id", 9}}, {{"window_id", 8}, {"z_index", 1}}, {false, 1}},
      {{{"window_id", "9"}}, {{"window_id", "9"}}, {false, 0}},
      {{{"window_id", 9}}, Json::object(), {false, 0}},
      {Json::object(), {{"z_index", 2.5}}, {true, 0}},
      {Json::object(), {{"z_index", 3.0}}, {true, 0}},
      {Json::object(), {{"z_index", 9223372036854775807LL}}, {true, 9223372036854775807LL}},
      {Json::object(), {{"z_index", 9223372036854775808ULL}}, {true, 0}},
      {Json::object(), {{"z_index", -9223372036854775807LL}}, {true, -9223372036854775807LL}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(window_front_order(c.args, c.window), c.order) << c.args << " " << c.window;
  }
}

// A focused control inside a dialog brings the dialog's question; Enter from its text field
// names the default button it presses. Keys other than Enter press no button.
TEST_F(DescribeStep, FocusInADialogBringsItsQuestionAndTheButtonEnterPresses) {
  engine_.answer_structured("get_focused_element",
                            Json{{"focused",
                                  {{"role", "textbox"},
                                   {"name", "Name"},
                                   {"dialog", "Do you want to replace it?"},
                                   {"default_button", "Replace"}}},
                                 {"window", {{"app_name", "gedit"}, {"title", ""}}},
                                 {"fingerprint", "fp-3"}});
  // Each Enter spelling, Return and numpadenter among them, brings both the dialog's question and
  // the default button it submits.
  for (const char* enter : {"Return", "enter", "numpadenter", "kp_enter", "KP_Enter"}) {
    const StepDescription step = describe_some(PressKeyArgs{Json{{"key", enter}}});
    EXPECT_EQ(step.dialog, "Do you want to replace it?") << enter;
    EXPECT_EQ(step.submits, "Replace") << enter;
  }
  // A hotkey ending in Return submits as well; a letter keeps the dialog but submits nothing, and
  // typing never submits.
  const StepDescription hotkey =
      describe_some(HotkeyArgs{Json{{"keys", Json::array({"ctrl", "Return"})}}});
  EXPECT_EQ(hotkey.submits, "Replace");
  const StepDescription letter = describe_some(PressKeyArgs{Json{{"key", "a"}}});
  EXPECT_EQ(letter.dialog, "Do you want to replace it?");
  EXPECT_EQ(letter.submits, std::nullopt);
  const StepDescription typed = describe_some(TypeTextArgs{Json{{"text", "x"}}});
  EXPECT_EQ(typed.submits, std::nullopt);

  // A dialog that asks nothing in words still marks its controls; no default button, none.
  engine_.set_answer(
      "get_focused_element",
      EngineOutcome{
          .structured =
              Json{{"focused",
                    {{"role", "button"}, {"name", "OK"}, {"dialog", ""}, {"default_button", ""}}},
                   {"window", {{"app_name", "gedit"}}}}});
  // An empty dialog string is kept as an empty dialog, while an empty default button counts as
  // none.
  const StepDescription quiet = describe_some(PressKeyArgs{Json{{"key", "Return"}}});
  EXPECT_EQ(quiet.dialog, "");
  EXPECT_EQ(quiet.submits, std::nullopt);
  // Outside a dialog, or from the other engine: neither.
  engine_.set_answer(
      "get_focused_element",
      EngineOutcome{.structured = Json{{"focused", {{"role", "textbox"}, {"dialog", 7}}},
                                       {"window", {{"app_name", "gedit"}}}}});
  // A dialog value that is no string gives neither field, just as a focus outside any dialog does.
  const StepDescription outside = describe_some(PressKeyArgs{Json{{"key", "Return"}}});
  EXPECT_EQ(outside.dialog, std::nullopt);
  EXPECT_EQ(outside.submits, std::nullopt);
}

TEST_F(DescribeStep, RememberedButtonOfADialogBringsItsQuestion) {
  // A remembered element keeps its dialog question, but a click on it names no submitted button.
  elements_.store({{"s0000000b:2", ElementRecord{.role = "button",
                                                 .label = "Yes",
                                                 .app_name = "Notes",
                                                 .dialog = "Select an Option Clear the note?"}}});
  const StepDescription step = describe_some(ClickArgs{Json{{"element_token", "s0000000b:2"}}});
  EXPECT_EQ(step.dialog, "Select an Option Clear the note?");
  EXPECT_EQ(step.submits, std::nullopt);
}

TEST_F(DescribeStep, RememberedElementIsCompletedFromItsWindow) {
  // The stored window_id 77 is looked up in the full window list, asked with on_screen_only false.
  // Of the two windows matching 77 numerically, the first listed, 77.0, is used here. Its pid 9
  // then matches the app entry with pid 9.0. The record's kind becomes field_type and its label
  // the name, while its stored app name and title give way to the live window's.
  elements_.store({{"s0000000a:1", ElementRecord{.role = "button",
                                                 .label = "Send now",
                                                 .autocomplete = "off",
                                                 .kind = "AXButton",
                                                 .app_name = "OldApp",
                                                 .window_title = "Old title",
                                                 .window_id = Json(77)}}});
  engine_.answer_structured(
      "list_windows",
      Json{{"windows",
            {{{"window_id", 5},
              {"pid", 1},
              {"app_name", "Front"},
              {"title", "front"},
              {"z_index", 9}},
             {{"window_id", 77.0}, {"pid", 9}, {"app_name", "NewApp"}, {"title", "New title"}},
             {{"window_id", 77}, {"pid", 10}, {"app_name", "Later"}, {"title", "later"}}}}});
  engine_.answer_structured(
      "list_apps",
      Json{{"apps", {{{"pid", 1}, {"name", "Front"}}, {{"pid", 9.0}, {"name", "NewApp"}}}}});

  const StepDescription step =
      describe_some(ClickArgs{Json{{"element_token", "s0000000a:1"}, {"x", 1}, {"y", 2}}});
  EXPECT_EQ(engine_.tools_called(), (std::vector<std::string>{"list_windows", "list_apps"}));
  EXPECT_EQ(last_args("list_windows"), (Json{{"on_screen_only", false}}));
  EXPECT_EQ(last_args("list_apps"), Json::object());
  EXPECT_EQ(step, (StepDescription{.action = "click",
                                   .role = "button",
                                   .name = "Send now",
                                   .field_type = "AXButton",
                                   .autocomplete = "off",
                                   .app = "NewApp",
                                   .app_id = "NewApp",
                                   .window = "New title",
                                   .surface = StepSurface::desktop,
                                   .element_known = true}));
}

TEST_F(DescribeStep, AppIdComesFromTheAppList) {
  struct Case {
    Json apps;
    std::optional<std::string> app_id;
    const char* why;
  };
  // app_id is the matching app's bundle id, otherwise its name; an empty bundle id counts as none.
  // With no app of that pid, or an empty list, it falls back to the window's app_name.
  const std::vector<Case> cases{
      {{{{"pid", 9}, {"bundle_id", "org.example.editor"}, {"name", "Editor"}}},
       "org.example.editor",
       "bundle id first"},
      {{{{"pid", 9}, {"name", "editor-bin"}}}, "editor-bin", "else the app's name"},
      {{{{"pid", 9}, {"bundle_id", ""}, {"name", "editor-bin"}}},
       "editor-bin",
       "an empty bundle id counts as none"},
      {{{{"pid", 8}, {"bundle_id", "other"}}}, "Editor", "no app of the pid: the window's app"},
      {Json::array(), "Editor", "empty list"},
  };
  for (const auto& c : cases) {
    ToolScriptEngine engine;
    engine.answer_structured("list_windows",
                             Json{{"windows", {{{"pid", 9}, {"app_name", "Editor"}}}}});
    engine.answer_structured("list_apps", Json{{"apps", c.apps}});
    boost::asio::io_context io;
    const auto step =
        test::run_until_done(io, describe_desktop_step(engine, elements_, ClickArgs{}, deadline_));
    ASSERT_TRUE(step);
    EXPECT_EQ(step->app_id, c.app_id) << c.why;
    EXPECT_EQ(step->app, "Editor");
  }

  // A failed app list, and a window without a numeric pid (no app list asked).
  ToolScriptEngine engine;
  // A string pid matches no app, so the app list is never asked and app_id falls back to the
  // window's app_name.
  engine.answer_structured("list_windows", Json{{"windows", {{{"pid", "9"}, {"app_name", "E"}}}}});
  boost::asio::io_context io;
  const auto step =
      test::run_until_done(io, describe_desktop_step(engine, elements_, ClickArgs{}, deadline_));
  ASSERT_TRUE(step);
  EXPECT_EQ(engine.tools_called(), std::vector<std::string>{"list_windows"});
  EXPECT_EQ(step->app_id, "E");
}

TEST_F(DescribeStep, UnexpectedWindowAnswersLeaveFieldsAbsent) {
  // An engine failure, an error outcome, windows that are no list, a structured value that is no
  // object, and text alone all leave the description with only action and point.
  const std::vector<EngineResult> answers{
      std::unexpected(std::string("down")),
      EngineOutcome{.structured = Json{{"windows", {{{"app_name", "X"}}}}}, .is_error = true},
      EngineOutcome{.structured = Json{{"windows", "none"}}},
      EngineOutcome{.structured = Json::array()},
      EngineOutcome{.text = "plain text only"},
  };
  for (const auto& answer : answers) {
    ToolScriptEngine engine;
    engine.answer("list_windows", answer);
    boost::asio::io_context io;
    const auto step = test::run_until_done(
        io,
        describe_desktop_step(engine, elements_, ClickArgs{Json{{"x", 1}, {"y", 2}}}, deadline_));
    ASSERT_TRUE(step);
    EXPECT_EQ(*step, (StepDescription{.action = "click", .point = "1,2"}));
  }
}

TEST_F(DescribeStep, EveryEngineCallCarriesTheDeadlineToken) {
  engine_.answer_structured("list_windows", Json{{"windows", {{{"pid", 3}, {"app_name", "A"}}}}});
  engine_.answer_structured("list_apps", Json{{"apps", Json::array()}});
  describe_some(ClickArgs{});
  const auto calls = engine_.calls();
  // With no point and a numeric pid, the click asks exactly the window list and the app list.
  ASSERT_EQ(calls.size(), 2U);
  // The token is cancelled only after the calls finish, so each recorded token reporting
  // cancellation shows that it follows the fixture's deadline.
  deadline_.cancel();
  for (const auto& call : calls) {
    EXPECT_TRUE(call.cancel.is_cancelled()) << call.tool;
  }
}

}  // namespace
}  // namespace nrv
