// Key presses of the agent-desktop engine: the key table per platform, the keys it refuses, and
// the window the keys go to, over a scripted runner.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async_run.hpp"
#include "engine/desktop_apps.hpp"
#include "engine/desktop_keys.hpp"
#include "engine_printers.hpp"
#include "scripted_runner.hpp"

namespace nrv {
namespace {

namespace asio = boost::asio;
using desktop_detail::key_combination;
using desktop_detail::PressTarget;
using desktop_detail::PressToApp;
using desktop_detail::PressToFront;
using desktop_detail::PressToWindow;
using test::reply_of;
using test::run_until_done;
using test::ScriptedRunner;

// Gives each table one string to compare for both outcomes. A combination comes back as it is. A
// refusal must be flagged as an error and carry no structured part, and it comes back as "refused:
// " followed by its text.
std::string combination_or_text(const std::vector<Json>& keys, Platform platform) {
  auto combination = key_combination(keys, platform);
  if (combination) {
    return *combination;
  }
  EXPECT_TRUE(combination.error().is_error);
  EXPECT_FALSE(combination.error().structured.has_value());
  return "refused: " + combination.error().text;
}

// On Linux and Win32 the names cmd, command, Meta, SUPER, super and Control become ctrl, and opt
// and Option become alt. On Darwin every key is kept as written. Repeats are not merged: four such
// names give "ctrl+ctrl+ctrl+ctrl".
TEST(DesktopKeys, KeysMapPerPlatform) {
  struct Case {
    std::vector<Json> keys;
    const char* linux_text;
    const char* win32_text;
    const char* darwin_text;
  };
  // "plus" turns into shift+equal, adding shift unless a lowercase "shift" is already there. So
  // {"shift","plus"} gives "shift+equal", but {"Shift","plus"} gives "Shift+shift+equal". Key
  // names are mapped with any case (Esc, BackSpace, bracketLeft). A non-string key is written as
  // its JSON text (5, true, null), and an empty list gives "".
  const Case cases[] = {
      {{"cmd", "shift", "T"}, "ctrl+shift+T", "ctrl+shift+T", "cmd+shift+T"},
      {{"Meta", "SUPER", "command", "Control"},
       "ctrl+ctrl+ctrl+ctrl",
       "ctrl+ctrl+ctrl+ctrl",
       "Meta+SUPER+command+Control"},
      {{"opt", "Option", "x"}, "alt+alt+x", "alt+alt+x", "opt+Option+x"},
      {{"super"}, "ctrl", "ctrl", "super"},
      {{"ctrl", "plus"}, "ctrl+shift+equal", "ctrl+shift+equal", "ctrl+shift+equal"},
      {{"shift", "plus"}, "shift+equal", "shift+equal", "shift+equal"},
      {{"Shift", "plus"}, "Shift+shift+equal", "Shift+shift+equal", "Shift+shift+equal"},
      {{"enter"}, "return", "return", "return"},
      {{"Esc", "BackSpace", "apostrophe"},
       "escape+delete+quote",
       "escape+delete+quote",
       "escape+delete+quote"},
      {{"bracketLeft", "bracketright"},
       "leftbracket+rightbracket",
       "leftbracket+rightbracket",
       "leftbracket+rightbracket"},
      {{"F5"}, "F5", "F5", "F5"},
      {{"ctrl+c"}, "ctrl+c", "ctrl+c", "ctrl+c"},
      {{5, true, nullptr}, "5+true+null", "5+true+null", "5+true+null"},
      {{}, "", "", ""},
      // A lone minus is named, so it never reaches the helper as an option.
      {{"-"}, "minus", "minus", "minus"},
      {{"ctrl", "-"}, "ctrl+minus", "ctrl+minus", "ctrl+minus"},
  };
  // Every case runs on all three platforms, and the key list is printed when a check fails.
  for (const Case& c : cases) {
    EXPECT_EQ(combination_or_text(c.keys, Platform::Linux), c.linux_text) << Json(c.keys);
    EXPECT_EQ(combination_or_text(c.keys, Platform::Win32), c.win32_text) << Json(c.keys);
    EXPECT_EQ(combination_or_text(c.keys, Platform::Darwin), c.darwin_text) << Json(c.keys);
  }
}

// On Linux the navigation keys pass through unchanged, keeping the case they were given in ("HOME"
// stays "HOME").
TEST(DesktopKeys, ThisDesktopsHelperPressesTheNavigationKeys) {
  struct Case {
    std::vector<Json> keys;
    const char* linux_text;
  };
  const Case cases[] = {
      {{"End"}, "End"},
      {{"ctrl", "End"}, "ctrl+End"},
      {{"shift", "HOME"}, "shift+HOME"},
      {{"PageUp"}, "PageUp"},
      {{"ctrl", "pagedown", "end"}, "ctrl+pagedown+end"},
      {{"forwarddelete"}, "forwarddelete"},
      {{"insert"}, "insert"},
      {{"delete"}, "delete"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(combination_or_text(c.keys, Platform::Linux), c.linux_text) << Json(c.keys);
  }
}

// On Win32 and Darwin the same navigation keys are refused with a hint. The first key the helper
// lacks names the refusal, written in lowercase: in ctrl+pagedown+end that is pagedown, not end.
// End and Home point to ctrl or cmd plus down or up, and the page keys point to scrolling.
TEST(DesktopKeys, KeysTheHelperHasNoneOfAreRefusedWithAHint) {
  struct Case {
    std::vector<Json> keys;
    const char* ctrl_text;  // linux and win32
    const char* darwin_text;
  };
  const Case cases[] = {
      {{"End"},
       "This computer's computer control has no end key to press. Press ctrl+down to jump to the "
       "end, or scroll down.",
       "This Mac's computer control has no end key to press. Press cmd+down to jump to the end, or "
       "scroll down."},
      {{"HOME"},
       "This computer's computer control has no home key to press. Press ctrl+up to jump to the "
       "top, or scroll up.",
       "This Mac's computer control has no home key to press. Press cmd+up to jump to the top, or "
       "scroll up."},
      {{"ctrl", "pagedown", "end"},
       "This computer's computer control has no pagedown key to press. Scroll down instead.",
       "This Mac's computer control has no pagedown key to press. Scroll down instead."},
      {{"PageUp"},
       "This computer's computer control has no pageup key to press. Scroll up instead.",
       "This Mac's computer control has no pageup key to press. Scroll up instead."},
  };
  for (const Case& c : cases) {
    // ctrl_text is checked on Win32 only, since the test above shows Linux pressing these keys.
    const std::string ctrl = std::string("refused: ") + c.ctrl_text;
    EXPECT_EQ(combination_or_text(c.keys, Platform::Win32), ctrl) << Json(c.keys);
    EXPECT_EQ(combination_or_text(c.keys, Platform::Darwin),
              std::string("refused: ") + c.darwin_text)
        << Json(c.keys);
  }
}

// The check looks at the joined combination, not each key. "-x" then "ctrl" gives "-x+ctrl", which
// begins with "-" and is refused. The number -3 becomes "-3" and is refused too. "ctrl" then "-x"
// gives "ctrl+-x", which begins with "c" and is pressed.
TEST(DesktopKeys, ACombinationThatWouldReadAsAnOptionIsRefused) {
  struct Case {
    std::vector<Json> keys;
    const char* text;
  };
  const Case cases[] = {
      {{"--force"}, "refused: \"--force\" can't be used as a key: it begins with \"-\"."},
      {{"-x", "ctrl"}, "refused: \"-x+ctrl\" can't be used as a key: it begins with \"-\"."},
      {{-3}, "refused: \"-3\" can't be used as a key: it begins with \"-\"."},
      {{"ctrl", "-x"}, "ctrl+-x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(combination_or_text(c.keys, Platform::Linux), c.text) << Json(c.keys);
  }
}

// Each argument list ends with the combination followed by --force. An app target then adds --app
// and the name, and a window target adds --window-id and the id. The front target adds no target
// flag but puts --headed before press.
TEST(DesktopKeys, PressArgumentsPerTarget) {
  EXPECT_EQ(desktop_detail::press_args("ctrl+v", PressToApp{"Editor"}),
            (std::vector<std::string>{"press", "ctrl+v", "--force", "--app", "Editor"}));
  EXPECT_EQ(desktop_detail::press_args("return", PressToWindow{"w-7"}),
            (std::vector<std::string>{"press", "return", "--force", "--window-id", "w-7"}));
  EXPECT_EQ(desktop_detail::press_args("F5", PressToFront{}),
            (std::vector<std::string>{"--headed", "press", "F5", "--force"}));
}

class PressTargetTest : public ::testing::Test {
 protected:
  // Drives resolve_press_target on this fixture's io_context until it finishes, with the scripted
  // runner answering each helper call.
  PressTarget resolve(std::optional<Json> pid) {
    return run_until_done(io_, desktop_detail::resolve_press_target(std::move(pid), runner_, {}));
  }
  // Hands back the argument lists of the runner's calls so far and clears them, so each step's
  // check sees only its own calls.
  std::vector<std::vector<std::string>> commands() {
    std::vector<std::vector<std::string>> found;
    for (const auto& call : runner_->calls) {
      found.push_back(call.arguments);
    }
    runner_->calls.clear();
    return found;
  }

  asio::io_context io_;
  std::shared_ptr<ScriptedRunner> runner_ = std::make_shared<ScriptedRunner>();
};

const std::vector<std::string> kListApps{"list-apps"};
// The argument list expected for the window listing, including its 10000 ms timeout.
const std::vector<std::string> kListWindows{"list-windows", "--timeout-ms", "10000"};

// The target is tried in order: the app that owns the pid, then the focused window, then the
// front. Each later step runs only when the step before finds nothing.
TEST_F(PressTargetTest, AppOfThePidThenTheFocusedWindowThenTheFront) {
  // Pid 10 belongs to Files. Pid 11.0 has no name, and as the next steps show, it still matches
  // 11.
  const Json apps = {{"ok", true},
                     {"data", {{"apps", {{{"name", "Files"}, {"pid", 10}}, {{"pid", 11.0}}}}}}};
  // Only w-3 can be chosen. The focused entry with an empty id is passed over, and here an
  // is_focused of 1 counts as focused.
  const Json windows = {{"ok", true},
                        {"data",
                         {{{"id", "w-1"}, {"is_focused", false}},
                          {{"id", ""}, {"is_focused", true}},
                          {{"id", "w-3"}, {"is_focused", 1}}}}};

  runner_->replies = {reply_of(apps)};
  EXPECT_EQ(resolve(Json(10)), PressTarget(PressToApp{"Files"}));
  EXPECT_EQ(commands(), std::vector<std::vector<std::string>>{kListApps});

  runner_->replies = {reply_of(apps)};
  // A matching app without a name still targets an app, named "undefined".
  EXPECT_EQ(resolve(Json(11)), PressTarget(PressToApp{"undefined"}));
  // Called only to clear the recorded calls before the next step.
  commands();

  // No app of that pid: the focused window with an id.
  runner_->replies = {reply_of(apps), reply_of(windows)};
  EXPECT_EQ(resolve(Json(99)), PressTarget(PressToWindow{"w-3"}));
  EXPECT_EQ(commands(), (std::vector<std::vector<std::string>>{kListApps, kListWindows}));

  // A pid that is no number asks for no app.
  runner_->replies = {reply_of(windows)};
  // A pid given as a string skips the app listing, so only one reply is scripted.
  EXPECT_EQ(resolve(Json("10")), PressTarget(PressToWindow{"w-3"}));
  EXPECT_EQ(commands(), std::vector<std::vector<std::string>>{kListWindows});

  // Failing lists only move on.
  runner_->replies = {reply_of({{"ok", false}}), reply_of({{"ok", false}})};
  EXPECT_EQ(resolve(Json(10)), PressTarget(PressToFront{}));
  EXPECT_EQ(commands(), (std::vector<std::vector<std::string>>{kListApps, kListWindows}));

  // With no pid, only the window list is asked for. A window with no is_focused is not taken, so
  // the press goes to the front.
  runner_->replies = {reply_of({{"ok", true}, {"data", {{{"id", "w-1"}}}}})};
  EXPECT_EQ(resolve(std::nullopt), PressTarget(PressToFront{}));
}

// Only object entries are looked at, and a pid matches only as a number: the string "4242" is
// skipped while 4242.0 matches. The first match wins, which is why the nameless one gives
// "undefined" rather than "Later". If nothing matches, or apps or the data is not the expected
// shape, the result is nullopt.
TEST(DesktopApps, RunningAppNameComparesNumbersOnly) {
  const Json data = {{"apps",
                      {"not an app",
                       {{"name", "Text pid"}, {"pid", "4242"}},
                       {{"pid", 4242.0}},
                       {{"name", "Later"}, {"pid", 4242}}}}};
  EXPECT_EQ(desktop_detail::running_app_name(data, 4242), "undefined");
  EXPECT_EQ(desktop_detail::running_app_name(data, 1), std::nullopt);
  EXPECT_EQ(desktop_detail::running_app_name(Json{{"apps", "x"}}, 1), std::nullopt);
  EXPECT_EQ(desktop_detail::running_app_name(Json::array(), 1), std::nullopt);
}

}  // namespace
}  // namespace nrv
