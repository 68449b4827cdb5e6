// The agent-desktop engine's pointer, key, launch and listing tools against the stand-in helper
// and its desktop model, run for real: one helper process per command, the argument lists read
// from the stand-in's record.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async_run.hpp"
#include "desktop_stand_in_fixture.hpp"
#include "engine/app_lookup.hpp"
#include "engine_printers.hpp"
#include "nrv/computer/agent_desktop.hpp"
#include "nrv/test/temp_dir.hpp"

namespace nrv {
namespace {

namespace asio = boost::asio;
using test::run_until_done;
using Args = std::vector<std::string>;

// The desktop every test starts from: one 2560x1440 primary display, three apps of which Indexer
// is a background one, and three windows, where w-7 of Notes is focused and w-9 of Daemon is
// hidden with no bounds or title. The snapshot of w-1 holds one button, ref-ok, which is the
// reference that click and scroll tokens resolve to.
Json desktop_model() {
  return Json{
      {"displays",
       {{{"id", 0},
         {"is_primary", true},
         {"bounds", {{"x", 0}, {"y", 0}, {"width", 2560}, {"height", 1440}}}}}},
      {"apps",
       {{{"name", "Files"}, {"pid", 10}},
        {{"name", "Notes"}, {"pid", 42}},
        {{"name", "Indexer"}, {"pid", 50}, {"presentation", "background"}}}},
      {"windows",
       {{{"id", "w-1"},
         {"pid", 10},
         {"app_name", "Files"},
         {"title", "Home"},
         {"visible", true},
         {"bounds", {{"x", 100}, {"y", 50}, {"width", 1000}, {"height", 800}}}},
        {{"id", "w-7"},
         {"pid", 42},
         {"app_name", "Notes"},
         {"title", "T"},
         {"visible", true},
         {"is_focused", true},
         {"bounds", {{"x", 0}, {"y", 0}, {"width", 2000}, {"height", 1001}}}},
        {{"id", "w-9"}, {"pid", 4321}, {"app_name", "Daemon"}, {"visible", false}}}},
      {"snapshots",
       {{"w-1",
         {{"app", "Files"},
          {"window", {{"title", "Home"}}},
          {"tree",
           {{"role", "window"},
            {"name", "Home"},
            {"children", {{{"role", "button"}, {"name", "OK"}, {"ref_id", "ref-ok"}}}}}}}}}}};
}

// Engines come from the fixture, and each test reads back from the helper's record the argument
// lists it was run with; script rewrites what the helper answers between calls.
class AgentDesktopActing : public test::DesktopStandInTest {
 protected:
  // Every test begins with the plain desktop model and no command overrides, so the helper has a
  // desktop to answer from.
  AgentDesktopActing() { script(Json::object()); }

  // The stand-in answers from the desktop model; `commands` override single command words.
  void script(Json commands, Json desktop_changes = Json::object()) {
    // desktop_changes replaces whole top-level keys of the model, so {"windows": []} leaves no
    // window at all while displays and apps stay.
    Json desktop = desktop_model();
    desktop.update(desktop_changes);
    write_script(std::move(commands), std::move(desktop));
    // Removing the log means the next helper_commands sees only commands run after this script.
    std::filesystem::remove(log_path_);
  }

  // The argument lists the helper was run with since the last look, in order.
  std::vector<Args> helper_commands() { return take_commands(); }

  // The last command the helper ran.
  Args last_command() {
    // Reading drains the record, so a later look starts empty; with nothing recorded the result is
    // an empty list rather than a failure.
    std::vector<Args> commands = helper_commands();
    return commands.empty() ? Args{} : commands.back();
  }

  // A fresh token for the OK button of window 1 (the read's commands are forgotten).
  std::string ok_token(ComputerEngine& engine) {
    // Reading window 1 (w-1) lists its snapshot's elements; the first is the OK button, and its
    // token is what click and scroll later turn back into ref-ok.
    const EngineOutcome read =
        call(engine, "get_window_state", {{"window_id", 1}, {"include_screenshot", false}});
    // The read's own helper runs are dropped here, so a test's expected command list holds only
    // the action under test.
    helper_commands();
    return read.structured->at("elements")[0].at("element_token").get<std::string>();
  }

  // Builds the outcome a tool is expected to give, never with an image, so comparisons cover text,
  // structured data and the error flag.
  static EngineOutcome said(std::string text, std::optional<Json> structured = std::nullopt,
                            bool is_error = false) {
    return EngineOutcome{.text = std::move(text),
                         .image = std::nullopt,
                         .structured = std::move(structured),
                         .is_error = is_error};
  }
};

// Token clicks: how button, count and delivery_mode shape the helper's command on each platform.
TEST_F(AgentDesktopActing, ClicksAControlByItsToken) {
  struct Case {
    const char* name;
    Platform platform;
    Json arguments;
    Args command;
    const char* text;
  };
  // A count of 2 gives double-click even when button is right. Right clicks on win32 carry
  // --headed in both cases shown, but on linux only with foreground delivery, which also adds
  // --headed to a plain click. A count of 3 and the middle button both become a single plain
  // click.
  const Case cases[] = {
      {"double",
       Platform::Linux,
       {{"count", 2}, {"button", "right"}},
       {"--headed", "double-click", "ref-ok", "--session", "norvessa"},
       "Double-clicked."},
      {"right on win32",
       Platform::Win32,
       {{"button", "right"}},
       {"--headed", "right-click", "ref-ok", "--session", "norvessa"},
       "Clicked."},
      {"right on linux",
       Platform::Linux,
       {{"button", "right"}},
       {"right-click", "ref-ok", "--session", "norvessa"},
       "Clicked."},
      {"right in the foreground on win32",
       Platform::Win32,
       {{"button", "right"}, {"delivery_mode", "foreground"}},
       {"--headed", "right-click", "ref-ok", "--session", "norvessa"},
       "Clicked."},
      {"foreground on linux",
       Platform::Linux,
       {{"delivery_mode", "foreground"}},
       {"--headed", "click", "ref-ok", "--session", "norvessa"},
       "Clicked."},
      {"three clicks are one",
       Platform::Linux,
       {{"count", 3}},
       {"click", "ref-ok", "--session", "norvessa"},
       "Clicked."},
      {"middle clicks left",
       Platform::Linux,
       {{"button", "middle"}},
       {"click", "ref-ok", "--session", "norvessa"},
       "Clicked."},
  };
  for (const Case& c : cases) {
    // A fresh engine per case keeps one case's platform and reads from reaching the next.
    auto engine = started(c.platform);
    Json arguments = c.arguments;
    arguments["element_token"] = ok_token(*engine);
    // x is set beside the token, yet the expected commands carry no coordinates: the token wins.
    arguments["x"] = 5;
    EXPECT_EQ(call(*engine, "click", arguments), said(c.text)) << c.name;
    EXPECT_EQ(helper_commands(), std::vector<Args>{c.command}) << c.name;
  }
}

// Point clicks are turned from picture coordinates into screen ones with the scale set by the last
// desktop read.
TEST_F(AgentDesktopActing, ClicksAtAPointThroughThePicturesFrame) {
  auto engine = started();
  // The screen's picture is fitted to 1280 pixels across 2560 screen units: scale 2.
  ASSERT_FALSE(call(*engine, "get_desktop_state", Json::object()).is_error);
  // Forgets the read's commands so that last_command is the click.
  helper_commands();
  // 100,50 in picture units times 2 gives 200,100 on screen, both in the reply text and in --xy.
  EXPECT_EQ(call(*engine, "click", {{"x", 100}, {"y", 50}}), said("Clicked at 200, 100."));
  EXPECT_EQ(last_command(),
            (Args{"--headed", "mouse-click", "--xy=200,100", "--button", "left", "--count", "1"}));
  // A window without a frame of its own is read in the screen's.
  call(*engine, "click", {{"x", 1}, {"y", 2}, {"window_id", 7}, {"button", "right"}, {"count", 2}});
  // It names the window, so that the helper brings it to the front and clicks only when it
  // shows at the point.
  EXPECT_EQ(last_command(), (Args{"--headed", "mouse-click", "--xy=2,4", "--button", "right",
                                  "--count", "2", "--window-id", "w-7"}));
  // A process alone: the helper clicks only when a window of it shows at the point.
  call(*engine, "click", {{"x", 1}, {"y", 2}, {"pid", 4321}});
  // The pid is passed on as given and is not looked up in the window list.
  EXPECT_EQ(last_command(), (Args{"--headed", "mouse-click", "--xy=2,4", "--button", "left",
                                  "--count", "1", "--pid", "4321"}));

  struct Case {
    Json arguments;
    const char* point;
    const char* text;
  };
  // Coordinates round half up (10.4 to 10, 10.5 to 11), a numeric string with spaces is read as a
  // number (" 12.5 " to 13), and a missing x goes through as NaN instead of being refused.
  const Case cases[] = {
      {{{"x", 10.4}, {"y", 10.5}}, "--xy=10,11", "Clicked at 10, 11."},
      {{{"x", " 12.5 "}, {"y", 0}}, "--xy=13,0", "Clicked at 13, 0."},
      {{{"y", 3}}, "--xy=NaN,3", "Clicked at NaN, 3."},
  };
  // A fresh engine has read no desktop, so these points pass at scale 1.
  auto fresh = started();
  for (const Case& c : cases) {
    EXPECT_EQ(call(*fresh, "click", c.arguments), said(c.text)) << c.arguments;
    EXPECT_EQ(last_command(),
              (Args{"--headed", "mouse-click", c.point, "--button", "left", "--count", "1"}));
  }
}

TEST_F(AgentDesktopActing, ScrollsAControlAPointOrTheWindowInFront) {
  // The window list the engine asks for when it must find a window to scroll in; it appears only
  // in cases without a point or token.
  const Args list{"list-windows", "--timeout-ms", "10000"};
  struct Case {
    const char* name;
    Json arguments;
    std::vector<Args> commands;
  };
  // Amount defaults to 3 and direction to down (dy -3); left gives a positive dx and right a
  // negative one, so left with amount 5 sends dx 5. The focused w-7 (0,0,2000x1001) has its middle
  // at 1000 by 500.5, rounded to 501; pid 10's w-1 (100,50,1000x800) has 600,450. Pid 4321 has
  // only the hidden, boundless w-9, and 500,500 is used. An unknown direction scrolls down.
  const Case cases[] = {
      {"no arguments: the focused window's middle",
       Json::object(),
       {list, {"--headed", "mouse-wheel", "--x=1000", "--y=501", "--dy", "-3"}}},
      {"left at a point",
       {{"direction", "left"}, {"amount", 5}, {"x", 10}, {"y", 20}},
       {{"--headed", "mouse-wheel", "--x=10", "--y=20", "--dx", "5"}}},
      {"right at a point",
       {{"direction", "right"}, {"amount", 5}, {"x", 10}, {"y", 20}},
       {{"--headed", "mouse-wheel", "--x=10", "--y=20", "--dx", "-5"}}},
      {"up at a point",
       {{"direction", "up"}, {"x", 1}},
       {{"--headed", "mouse-wheel", "--x=1", "--y=NaN", "--dy", "3"}}},
      {"a pid without a visible window",
       {{"pid", 4321}},
       {list, {"--headed", "mouse-wheel", "--x=500", "--y=500", "--dy", "-3"}}},
      {"a pid with a window",
       {{"pid", 10}, {"direction", "sideways"}},
       {list, {"--headed", "mouse-wheel", "--x=600", "--y=450", "--dy", "-3"}}},
  };
  // One engine serves all cases; none of them reads the desktop, so points stay at scale 1.
  auto engine = started();
  for (const Case& c : cases) {
    EXPECT_EQ(call(*engine, "scroll", c.arguments), said("Scrolled.")) << c.name;
    EXPECT_EQ(helper_commands(), c.commands) << c.name;
  }

  const std::string token = ok_token(*engine);
  // With a token the control is scrolled by its reference: x and pid are ignored, no window is
  // listed, and the default amount 3 is written out.
  EXPECT_EQ(call(*engine, "scroll",
                 {{"element_token", token}, {"x", 1}, {"pid", 10}, {"direction", "up"}}),
            said("Scrolled."));
  EXPECT_EQ(helper_commands(), (std::vector<Args>{{"scroll", "ref-ok", "--direction", "up",
                                                   "--amount", "3", "--session", "norvessa"}}));

  // A failed window list ends the scroll with the helper's error.
  script({{"list-windows",
           {{"reply", {{"ok", false}, {"error", {{"code", "X"}, {"message", "No display."}}}}}}}});
  // The helper's message becomes the text and its error code the structured data.
  EXPECT_EQ(call(*engine, "scroll", Json::object()),
            said("No display.", Json{{"code", "X"}}, true));
}

// Key targets: the app of a given pid, else the focused window, else whatever is in front.
TEST_F(AgentDesktopActing, PressesKeysAtTheAppTheWindowOrTheFront) {
  struct Case {
    const char* name;
    Platform platform;
    const char* tool;
    Json arguments;
    std::vector<Args> commands;
  };
  const Args list_apps{"list-apps"};
  const Args list_windows{"list-windows", "--timeout-ms", "10000"};
  // cmd becomes ctrl except on darwin; plus is sent as shift+equal and enter as return. A pid is
  // looked up in list-apps so the app can be named; pid 99 matches no app, so the engine falls
  // back to listing windows and the focused w-7. Every press carries --force.
  const Case cases[] = {
      {"cmd on linux is ctrl",
       Platform::Linux,
       "hotkey",
       {{"keys", {"cmd", "shift", "T"}}},
       {list_windows, {"press", "ctrl+shift+T", "--force", "--window-id", "w-7"}}},
      {"cmd on win32 is ctrl",
       Platform::Win32,
       "hotkey",
       {{"keys", {"cmd", "shift", "T"}}},
       {list_windows, {"press", "ctrl+shift+T", "--force", "--window-id", "w-7"}}},
      {"cmd on darwin stays",
       Platform::Darwin,
       "hotkey",
       {{"keys", {"cmd", "shift", "T"}}},
       {list_windows, {"press", "cmd+shift+T", "--force", "--window-id", "w-7"}}},
      {"plus",
       Platform::Linux,
       "hotkey",
       {{"keys", {"ctrl", "plus"}}, {"pid", 10}},
       {list_apps, {"press", "ctrl+shift+equal", "--force", "--app", "Files"}}},
      {"enter to the app of the pid",
       Platform::Linux,
       "press_key",
       {{"key", "enter"}, {"pid", 42}},
       {list_apps, {"press", "return", "--force", "--app", "Notes"}}},
      {"a pid without an app",
       Platform::Linux,
       "press_key",
       {{"key", "F5"}, {"pid", 99}},
       {list_apps, list_windows, {"press", "F5", "--force", "--window-id", "w-7"}}},
  };
  for (const Case& c : cases) {
    auto engine = started(c.platform);
    EXPECT_EQ(call(*engine, c.tool, c.arguments), said("Pressed.")) << c.name;
    EXPECT_EQ(helper_commands(), c.commands) << c.name;
  }

  // Without a focused window the keys go to the front.
  script(Json::object(), {{"windows", Json::array()}});
  // With the windows emptied no focused window is found, so the press names no target, gains
  // --headed, and sends "-" as minus.
  auto engine = started();
  EXPECT_EQ(call(*engine, "press_key", {{"key", "-"}}), said("Pressed."));
  EXPECT_EQ(last_command(), (Args{"--headed", "press", "minus", "--force"}));

  // The navigation keys reach this desktop's helper as written.
  script(Json::object(), {{"windows", Json::array()}});
  // End goes through unchanged inside ctrl+End on this engine's platform.
  EXPECT_EQ(call(*engine, "hotkey", {{"keys", {"ctrl", "End"}}}), said("Pressed."));
  EXPECT_EQ(last_command(), (Args{"--headed", "press", "ctrl+End", "--force"}));

  // A platform whose helper has none of them refuses them and presses nothing.
  engine = started(Platform::Win32);
  script(Json::object(), {{"windows", Json::array()}});
  // On win32 End and pagedown are refused with a hint about what to do instead.
  EXPECT_EQ(call(*engine, "press_key", {{"key", "End"}}),
            said("This computer's computer control has no end key to press. Press ctrl+down to "
                 "jump to the end, or scroll down.",
                 std::nullopt, true));
  EXPECT_EQ(call(*engine, "hotkey", {{"keys", {"ctrl", "pagedown"}}}),
            said("This computer's computer control has no pagedown key to press. Scroll down "
                 "instead.",
                 std::nullopt, true));
  // Both refusals come before any helper run, the window list included, so the record stays empty.
  EXPECT_EQ(helper_commands(), std::vector<Args>{});

  // A failed press is the helper's error.
  script({{"press", {{"reply", {{"ok", false}, {"error", {{"message", "No keyboard."}}}}}}}});
  // Without an error code in the reply the structured data is an empty object.
  EXPECT_EQ(call(*engine, "press_key", {{"key", "a"}}), said("No keyboard.", Json::object(), true));
}

TEST_F(AgentDesktopActing, ValuesThatWouldReadAsOptionsAreRefusedBeforeTheHelperRuns) {
  auto engine = started();
  // The token is taken first, so its read's commands are already forgotten when the cases run.
  const std::string token = ok_token(*engine);
  struct Case {
    const char* tool;
    Json arguments;
    const char* text;
  };
  // A hotkey key given as a number is turned into text and joined before the check (-1 and a give
  // "-1+a"). launch_app's name is checked even when a bundle_id is given, and bundle_id itself is
  // checked too, both reported as an app name.
  const Case cases[] = {
      {"click",
       {{"x", 1}, {"y", 1}, {"button", "--count"}},
       "\"--count\" can't be used as a button: it begins with \"-\"."},
      {"scroll",
       {{"element_token", token}, {"direction", "-up"}},
       "\"-up\" can't be used as a direction: it begins with \"-\"."},
      {"press_key",
       {{"key", "--force"}},
       "\"--force\" can't be used as a key: it begins with \"-\"."},
      {"hotkey", {{"keys", {-1, "a"}}}, "\"-1+a\" can't be used as a key: it begins with \"-\"."},
      {"launch_app",
       {{"name", "-rf"}},
       "\"-rf\" can't be used as an app name: it begins with \"-\"."},
      {"launch_app",
       {{"bundle_id", "Writer"}, {"name", "--all"}},
       "\"--all\" can't be used as an app name: it begins with \"-\"."},
      {"launch_app",
       {{"bundle_id", "-x"}},
       "\"-x\" can't be used as an app name: it begins with \"-\"."},
      {"list_windows",
       {{"app", "-v"}},
       "\"-v\" can't be used as an app name: it begins with \"-\"."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(*engine, c.tool, c.arguments), said(c.text, std::nullopt, true)) << c.tool;
  }
  // For every tool the refusal comes before any helper run.
  EXPECT_EQ(helper_commands(), std::vector<Args>{});
}

TEST_F(AgentDesktopActing, LaunchesAnAppAndFindsItsWindow) {
  const Args list{"list-windows", "--timeout-ms", "10000"};
  struct Case {
    const char* name;
    Json launch_reply;
    Json arguments;
    EngineOutcome outcome;
    std::vector<Args> commands;
  };
  // An id of "w-42" becomes window_id 42. When the reply has no window or an empty id, the engine
  // lists windows and takes a visible one of the pid, or one whose app name matches the launched
  // name in any case. Daemon's only window w-9 is hidden, so only the pid is reported; "notes"
  // matches Notes' w-7. bundle_id wins over name for the launch and the reply text.
  const Case cases[] = {
      {"the helper names the window",
       {{"ok", true}, {"data", {{"pid", 77}, {"window", {{"id", "w-42"}, {"title", "Untitled"}}}}}},
       {{"name", "Writer"}},
       said("Opened Writer.", Json{{"pid", 77}, {"window_id", 42}, {"title", "Untitled"}}),
       {{"--headed", "launch", "Writer", "--activate"}}},
      {"the window of the pid",
       {{"ok", true}, {"data", {{"pid", 4321}}}},
       {{"name", "Daemon"}},
       said("Opened Daemon.", Json{{"pid", 4321}}),
       {{"--headed", "launch", "Daemon", "--activate"}, list}},
      {"the window by its app name in any case",
       {{"ok", true}, {"data", {{"window", {{"id", ""}}}}}},
       {{"bundle_id", "notes"}, {"name", "Ignored"}},
       said("Opened notes.", Json{{"window_id", 7}, {"title", "T"}}),
       {{"--headed", "launch", "notes", "--activate"}, list}},
  };
  for (const Case& c : cases) {
    // The launch reply is scripted before the engine starts, so each engine sees its case's
    // script.
    script({{"launch", {{"reply", c.launch_reply}}}});
    auto engine = started();
    EXPECT_EQ(call(*engine, "launch_app", c.arguments), c.outcome) << c.name;
    EXPECT_EQ(helper_commands(), c.commands) << c.name;
  }

  // A launch that worked is no error when its window cannot be listed.
  script(
      {{"launch", {{"reply", {{"ok", true}, {"data", {{"pid", 77}, {"app", "Writer"}}}}}}},
       {"list-windows",
        {{"reply", {{"ok", false}, {"error", {{"code", "X"}, {"message", "Display gone. "}}}}}}}});
  auto engine = started();
  // Listing fails twice, plainly and then narrowed to the app the launch reported, yet the launch
  // still counts as done; the message carries the helper's text without its trailing period and
  // space.
  EXPECT_EQ(
      call(*engine, "launch_app", {{"name", "Writer"}}),
      said("Opened Writer. Its window couldn't be listed just now (Display gone): ask for the "
           "windows again in a moment.",
           Json{{"pid", 77}}));
  EXPECT_EQ(helper_commands(),
            (std::vector<Args>{{"--headed", "launch", "Writer", "--activate"},
                               list,
                               {"list-windows", "--app", "Writer", "--timeout-ms", "10000"}}));

  // On linux a path, a quote or a control character is refused as on win32; nothing runs.
  for (const char* name : {"/usr/bin/xterm", "a\"b", "tab\there", "   ", "C:thing"}) {
    // Every one of these names gets the same refusal text, which gives win32-style examples.
    EXPECT_EQ(call(*engine, "launch_app", {{"name", name}}),
              said("Open an app by its name (\"Notepad\", \"chrome.exe\"), not a path.",
                   std::nullopt, true))
        << name;
  }
  EXPECT_EQ(helper_commands(), std::vector<Args>{});

  // A failed launch with no error code is an error with empty structured data.
  script({{"launch", {{"reply", {{"ok", false}, {"error", {{"message", "No such app."}}}}}}}});
  EXPECT_EQ(call(*engine, "launch_app", {{"name", "Nothing"}}),
            said("No such app.", Json::object(), true));
}

TEST_F(AgentDesktopActing, ListsAppsWindowsAndTheScreenSize) {
  auto engine = started();
  // Indexer is left out as a background app; Notes is frontmost because its window w-7 is the
  // focused one, which is why windows are listed after the apps.
  EXPECT_EQ(call(*engine, "list_apps", Json::object()),
            said("Files, Notes", Json{{"apps",
                                       {{{"name", "Files"}, {"pid", 10}, {"frontmost", false}},
                                        {{"name", "Notes"}, {"pid", 42}, {"frontmost", true}}}}}));
  EXPECT_EQ(helper_commands(),
            (std::vector<Args>{{"list-apps"}, {"list-windows", "--timeout-ms", "10000"}}));

  // The app filter ignores case, window ids lose their "w-" prefix, and layer and z_index are
  // reported along with the other fields.
  EXPECT_EQ(call(*engine, "list_windows", {{"app", "NOTES"}}),
            said("Notes: T (pid 42, window 7)", Json{{"windows",
                                                      {{{"pid", 42},
                                                        {"window_id", 7},
                                                        {"app_name", "Notes"},
                                                        {"title", "T"},
                                                        {"is_on_screen", true},
                                                        {"layer", 0},
                                                        {"z_index", 4}}}}}));
  // A non-string filter lists every window, the hidden w-9 included; its missing title prints as
  // undefined.
  const EngineOutcome all = call(*engine, "list_windows", {{"app", 0}});
  EXPECT_EQ(all.text,
            "Files: Home (pid 10, window 1)\nNotes: T (pid 42, window 7)\nDaemon: "
            "undefined (pid 4321, window 9)");
  // An app that matches nothing gives empty text and an empty list, not an error.
  EXPECT_EQ(call(*engine, "list_windows", {{"app", "Nobody"}}),
            said("", Json{{"windows", Json::array()}}));

  // The size is the primary display's bounds.
  EXPECT_EQ(call(*engine, "get_screen_size", Json::object()),
            said("2560x1440", Json{{"width", 2560}, {"height", 1440}}));
  // With no displays both sides print as undefined and the structured data is empty, without an
  // error.
  script(Json::object(), {{"displays", Json::array()}});
  EXPECT_EQ(call(*engine, "get_screen_size", Json::object()),
            said("undefinedxundefined", Json::object()));
  // A failed display list with no message falls back to a general failure text.
  script({{"list-displays", {{"reply", {{"ok", false}}}}}});
  EXPECT_EQ(call(*engine, "get_screen_size", Json::object()),
            said("That didn't work on this computer.", Json::object(), true));
}

// The win32 App Paths lookup runs the system's "reg" program: here a stand-in script on PATH
// that knows the key of HKLM only.
TEST(AppPathsLookup, RunsRegAndReadsItsAnswer) {
  test::TempDir dir;
  const std::filesystem::path app = dir.path() / "apps" / "writer.exe";
  std::filesystem::create_directories(app.parent_path());
  test::write_file(app, "");
  const std::filesystem::path reg = dir.path() / "bin" / "reg";
  std::filesystem::create_directories(reg.parent_path());
  // The script answers only queries whose second argument is an HKLM key ending in writer.exe. It
  // prints output in reg's layout whose value refers to NRV_TEST_APPS, and exits 1 with an error
  // line for any other key.
  test::write_file(reg,
                   "#!/bin/sh\n"
                   "case \"$2\" in HKLM*writer.exe) ;; *) echo 'ERROR: not found'; exit 1 ;; esac\n"
                   "printf '\\r\\n%s\\r\\n    (Default)    REG_EXPAND_SZ    "
                   "\"%%NRV_TEST_APPS%%/writer.exe\"\\r\\n' \"$2\"\n");
  ::chmod(reg.c_str(), 0700);
  // The script's folder goes first on PATH, so it is the reg that gets found.
  const std::string path = reg.parent_path().string() + ":" + std::getenv("PATH");
  test::ScopedEnv path_env("PATH", path.c_str());
  // Through this variable the printed value expands to the file created above, which exists, so
  // the lookup accepts it.
  test::ScopedEnv apps_env("NRV_TEST_APPS", app.parent_path().c_str());
  EXPECT_EQ(desktop_detail::query_app_paths("writer.exe"), app.string());
  // other.exe's key is missing under both HKCU and HKLM, so nothing is found.
  EXPECT_EQ(desktop_detail::query_app_paths("other.exe"), std::nullopt);

  // No "reg" at all: no path, and no failure.
  test::ScopedEnv empty_path("PATH", (dir.path() / "apps").c_str());
  // PATH now holds only the apps folder, where there is no reg.
  EXPECT_EQ(desktop_detail::query_app_paths("writer.exe"), std::nullopt);
}

}  // namespace
}  // namespace nrv
