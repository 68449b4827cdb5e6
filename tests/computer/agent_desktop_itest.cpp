// The agent-desktop engine's reading tools against the stand-in helper and its desktop model,
// run for real: one helper process per command, pictures written to and read from disk.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "async_run.hpp"
#include "desktop_stand_in_fixture.hpp"
#include "engine/desktop_screenshots.hpp"
#include "engine/desktop_tools.hpp"
#include "engine/window_list.hpp"
#include "engine_printers.hpp"
#include "nrv/computer/agent_desktop.hpp"
#include "nrv/computer/picture.hpp"
#include "nrv/test/temp_dir.hpp"

namespace nrv {
namespace {

namespace asio = boost::asio;
using test::run_until_done;

// A pressable button whose name and ref_id carry its index.
Json button(int i) {
  return Json{{"role", "button"},
              {"name", "Item " + std::to_string(i)},
              {"ref_id", "ref-" + std::to_string(i)},
              {"available_actions", {"press"}}};
}

// A window of 20 buttons, then a few controls of particular shapes.
Json files_tree() {
  Json children = Json::array();
  for (int i = 0; i < 20; ++i) {
    children.push_back(button(i));
  }
  // In tree order the 20 buttons are elements 0 to 19, Save as is 20, the textbox 21 and the
  // nameless Close button 22, for 23 in all; the group itself is not listed.
  return Json{{"role", "window"},
              {"name", "Home"},
              {"children",
               {{{"role", "group"}, {"children", children}},
                {{"role", "button"}, {"name", "Save as"}, {"ref_id", "save"}},
                {{"role", "textbox"}, {"value", "Unsaved changes"}, {"ref_id", "field"}},
                {{"role", "button"},
                 {"name", nullptr},
                 {"description", "Close"},
                 {"ref_id", "close"},
                 {"states", {"focusable", "disabled"}}}}}};
}

// 700 controls whose lines come to more than 40,000 characters.
Json large_tree() {
  // Each name holds 60 x's plus the row number, so a rendered line runs to about 95 characters and
  // the 700 lines come to some 66,000, well past the 40,000-character text limit.
  Json children = Json::array();
  for (int i = 0; i < 700; ++i) {
    children.push_back(Json{{"role", "listitem"},
                            {"name", "Row " + std::to_string(i) + " " + std::string(60, 'x')},
                            {"ref_id", "row-" + std::to_string(i)}});
  }
  return Json{{"role", "list"}, {"children", children}};
}

// The model the scripted helper answers from. Two displays, with the primary (1600x900) second in
// the list. Windows w-1 and w-2 are visible with bounds, w-3 and w-8 are hidden, and w-007 is
// visible with no pid, title or bounds. Snapshots include w-9, which is in no window list, w-4
// with the large tree, and w-5 whose fields are all null. The clipboard holds kept.
Json desktop_model(const std::filesystem::path& state_file) {
  return Json{
      {"state_file", state_file.string()},
      {"displays",
       {{{"id", 1},
         {"is_primary", false},
         {"bounds", {{"x", 1600}, {"y", 0}, {"width", 800}, {"height", 600}}}},
        {{"id", 0},
         {"is_primary", true},
         {"bounds", {{"x", 0}, {"y", 0}, {"width", 1600}, {"height", 900}}}}}},
      {"windows",
       {{{"id", "w-1"},
         {"pid", 10},
         {"app_name", "Files"},
         {"title", "Home"},
         {"visible", true},
         {"bounds", {{"x", 100}, {"y", 50}, {"width", 1000}, {"height", 800}}}},
        {{"id", "w-2"},
         {"pid", 11},
         {"app_name", "Editor"},
         {"title", "notes.txt"},
         {"visible", true},
         {"is_focused", true},
         {"bounds", {{"x", 0}, {"y", 0}, {"width", 2000}, {"height", 1000}}}},
        {{"id", "w-3"}, {"pid", 12}, {"app_name", "Hidden"}, {"title", "Off"}, {"visible", false}},
        {{"id", "w-8"},
         {"pid", 13},
         {"app_name", "Files"},
         {"title", "Home"},
         {"visible", false},
         {"bounds", {{"x", 0}, {"y", 0}, {"width", 400}, {"height", 300}}}},
        {{"id", "w-007"}, {"app_name", "Bare"}, {"visible", true}}}},
      {"snapshots",
       {{"w-1", {{"app", "Files"}, {"window", {{"title", "Home"}}}, {"tree", files_tree()}}},
        {"w-9", {{"app", "Ghost"}, {"window", {{"title", "Gone"}}}, {"tree", files_tree()}}},
        {"w-8", {{"app", "Files"}, {"window", {{"title", "Home"}}}, {"tree", files_tree()}}},
        {"w-4", {{"app", "Big"}, {"tree", large_tree()}}},
        {"w-5", {{"app", nullptr}, {"window", nullptr}, {"tree", nullptr}}}}},
      {"clipboard", "kept"}};
}

class AgentDesktopReading : public test::DesktopStandInTest {
 protected:
  // Every test starts from the plain model; a test that needs other replies or another desktop
  // scripts again.
  AgentDesktopReading() { script(Json::object()); }

  // The stand-in answers from the desktop model; `commands` override single command words.
  void script(Json commands, Json desktop_changes = Json::object()) {
    Json desktop = desktop_model(dir_ / "state.json");
    // update replaces whole top-level keys, so a change to snapshots or windows swaps the model's
    // entire object or list instead of merging into it.
    desktop.update(desktop_changes);
    // Removed before each script so that no state written by an earlier helper run carries into
    // the new one.
    std::filesystem::remove(dir_ / "state.json");
    write_script(std::move(commands), std::move(desktop));
  }

  // The argument lists the helper was run with, in order.
  std::vector<std::vector<std::string>> helper_commands() { return take_commands(); }

  bool temp_folder_is_empty() { return std::filesystem::is_empty(temp_); }

  // Members initialize in declaration order, so this folder exists before temp_env_ below points
  // TMPDIR at it; picture folders then land here, where a test can see they are gone.
  std::filesystem::path temp_ = [this] {
    std::filesystem::create_directory(dir_ / "tmp");
    return dir_ / "tmp";
  }();
  test::ScopedEnv temp_env_{"TMPDIR", temp_.c_str()};
};

// Waits (on the runtime) until the stand-in helper has written its pid file.
asio::awaitable<void> until_exists(std::filesystem::path file) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  // Polls every 2 ms on the test's own io_context, so the engine's call keeps running while this
  // waits.
  while (!std::filesystem::exists(file)) {
    tick.expires_after(std::chrono::milliseconds(2));
    co_await tick.async_wait(asio::use_awaitable);
  }
}

std::vector<std::string> labels(const Json& structured) {
  std::vector<std::string> found;
  for (const Json& element : structured.at("elements")) {
    found.push_back(element.at("label").get<std::string>());
  }
  return found;
}

// Reading window 1 with pid 10 runs three helper commands: a snapshot of w-1, a window listing to
// find its frame, then a screenshot into a nrv-shot-* folder under TMPDIR that is removed before
// the call returns.
TEST_F(AgentDesktopReading, WindowStateListsControlsWithTokensAndAPicture) {
  auto engine = started();
  const EngineOutcome outcome =
      call(*engine, "get_window_state", {{"window_id", "1"}, {"pid", 10}});
  EXPECT_FALSE(outcome.is_error);

  const std::vector<std::string> shot_prefix{"screenshot", "--window-id", "w-1"};
  const auto commands = helper_commands();
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0],
            (std::vector<std::string>{"snapshot", "--window-id", "w-1", "--session", "norvessa"}));
  EXPECT_EQ(commands[1], (std::vector<std::string>{"list-windows", "--timeout-ms", "10000"}));
  ASSERT_EQ(commands[2].size(), 4u);
  EXPECT_EQ(std::vector<std::string>(commands[2].begin(), commands[2].begin() + 3), shot_prefix);
  // The fourth argument is where the helper writes the picture.
  const std::filesystem::path shot = commands[2][3];
  EXPECT_EQ(shot.filename(), "shot.png");
  EXPECT_EQ(shot.parent_path().parent_path(), temp_);
  EXPECT_TRUE(shot.parent_path().filename().string().starts_with("nrv-shot-"));
  EXPECT_TRUE(temp_folder_is_empty());

  ASSERT_TRUE(outcome.image.has_value());
  EXPECT_EQ(outcome.image->mime_type, "image/png");
  // The picture takes w-1's bounds from the model, 1000x800.
  EXPECT_EQ(outcome.image->width, 1000u);
  EXPECT_EQ(outcome.image->height, 800u);

  const Json& structured = outcome.structured.value();
  EXPECT_EQ(structured.at("app_name"), "Files");
  EXPECT_EQ(structured.at("window_title"), "Home");
  EXPECT_EQ(structured.at("window_id"), "1");
  EXPECT_EQ(structured.at("pid"), 10);
  EXPECT_EQ(structured.at("snapshot_id"), "s1");
  EXPECT_FALSE(structured.contains("screenshot_unavailable"));
  const Json& elements = structured.at("elements");
  ASSERT_EQ(elements.size(), 23u);
  // A token joins the eight-digit snapshot number with a 1-based position, so element_index 0
  // carries s00000001:1.
  EXPECT_EQ(elements[0], (Json{{"element_index", 0},
                               {"element_token", "s00000001:1"},
                               {"role", "button"},
                               {"label", "Item 0"},
                               {"actions", {"press"}}}));
  // The textbox has no name, so its label is empty and its value is listed; a control with no
  // available_actions gets an empty list.
  EXPECT_EQ(elements[21], (Json{{"element_index", 21},
                                {"element_token", "s00000001:22"},
                                {"role", "textbox"},
                                {"label", ""},
                                {"value", "Unsaved changes"},
                                {"actions", Json::array()}}));
  // With a null name the description becomes the label, and the disabled state shows as enabled
  // false; enabled appears only when false.
  EXPECT_EQ(elements[22], (Json{{"element_index", 22},
                                {"element_token", "s00000001:23"},
                                {"role", "button"},
                                {"label", "Close"},
                                {"actions", Json::array()},
                                {"enabled", false}}));

  std::istringstream text(outcome.text);
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) {
    lines.push_back(line);
  }
  // The group has no line of its own, so its buttons sit one level under the window: window, 20
  // items, Save as, textbox and Close make 24 lines.
  ASSERT_EQ(lines.size(), 24u);
  EXPECT_EQ(lines[0], "- window \"Home\"");
  EXPECT_EQ(lines[1], "  - button \"Item 0\" [s00000001:1]");
  // A nameless control shows no quoted label, only its token and then its value after a colon.
  EXPECT_EQ(lines[22], "  - textbox [s00000001:22]: Unsaved changes");
  EXPECT_EQ(lines[23], "  - button [s00000001:23]");

  // A second read mints under the next snapshot number.
  const EngineOutcome again = call(*engine, "get_window_state", {{"window_id", "1"}});
  // Snapshot numbers count up per engine, so the second read is s2; a call without pid leaves pid
  // out of the result.
  EXPECT_EQ(again.structured->at("snapshot_id"), "s2");
  EXPECT_EQ(again.structured->at("elements")[0].at("element_token"), "s00000002:1");
  EXPECT_FALSE(again.structured->contains("pid"));
}

// A positive max_elements keeps the first n and a negative one drops n from the end; zero or a
// non-number keeps all, and a numeric string is read and floored, so "2.9" keeps 2.
TEST_F(AgentDesktopReading, WindowStateFiltersAndLimitsControls) {
  struct Case {
    const char* name;
    Json arguments;
    std::size_t listed;
  };
  const Case cases[] = {
      {"five", {{"max_elements", 5}}, 5},
      {"drop five from the end", {{"max_elements", -5}}, 18},
      {"more than there are", {{"max_elements", 1000}}, 23},
      {"not a number", {{"max_elements", "abc"}}, 23},
      {"zero", {{"max_elements", 0}}, 23},
      {"a fraction", {{"max_elements", "2.9"}}, 2},
      {"drop all", {{"max_elements", -50}}, 0},
  };
  auto engine = started();
  for (const Case& c : cases) {
    Json arguments = c.arguments;
    arguments["window_id"] = 1;
    arguments["include_screenshot"] = false;
    const EngineOutcome outcome = call(*engine, "get_window_state", arguments);
    const Json& elements = outcome.structured->at("elements");
    ASSERT_EQ(elements.size(), c.listed) << c.name;
    for (std::size_t i = 0; i < elements.size(); ++i) {
      EXPECT_EQ(elements[i].at("element_index"), i) << c.name;
    }
    // The text shows the whole tree whatever the list keeps.
    EXPECT_NE(outcome.text.find("Item 19"), std::string::npos) << c.name;
  }

  // On the 700-row tree a positive, absent or unreadable count is capped at 600, but a negative
  // one drops from all 700, leaving 695.
  const Case large_cases[] = {
      {"at most 600", {{"max_elements", 1000}}, 600},
      {"not a number", {{"max_elements", "abc"}}, 600},
      {"absent", Json::object(), 600},
      {"infinite", {{"max_elements", "Infinity"}}, 600},
      {"drop five of all", {{"max_elements", -5}}, 695},
  };
  for (const Case& c : large_cases) {
    Json arguments = c.arguments;
    arguments["window_id"] = 4;
    arguments["include_screenshot"] = false;
    const EngineOutcome outcome = call(*engine, "get_window_state", arguments);
    EXPECT_EQ(outcome.structured->at("elements").size(), c.listed) << c.name;
    // Cut at a line, and said so on a last line that counts within the 40,000 characters.
    EXPECT_LE(outcome.text.size(), 40'000u) << c.name;
    EXPECT_GT(outcome.text.size(), 40'000u - 100) << c.name;
    const std::size_t last_break = outcome.text.rfind('\n');
    ASSERT_NE(last_break, std::string::npos) << c.name;
    EXPECT_EQ(outcome.text.substr(last_break + 1), "(The element tree was cut short.)") << c.name;
    EXPECT_EQ(outcome.text[last_break - 1], ']') << c.name << ": the line before is whole";
    // w-4's snapshot has no window part, so no title is reported.
    EXPECT_FALSE(outcome.structured->contains("window_title")) << c.name;
  }

  // A read of a window without controls still takes a snapshot number.
  const EngineOutcome bare =
      call(*engine, "get_window_state", {{"window_id", 5}, {"include_screenshot", false}});
  // w-5's null app, window and tree give empty text and no controls, yet the read takes number 13,
  // since the twelve reads above took 1 to 12.
  EXPECT_EQ(bare.text, "");
  EXPECT_EQ(bare.structured->at("elements"), Json::array());
  EXPECT_EQ(bare.structured->at("snapshot_id"), "s13");
  EXPECT_EQ(bare.structured->at("app_name"), nullptr);

  // The query matches without regard to case against label or value: Save as by its name and the
  // textbox through its value Unsaved changes.
  const EngineOutcome saved =
      call(*engine, "get_window_state", {{"window_id", 1}, {"query", "SAVE"}});
  EXPECT_EQ(labels(*saved.structured), (std::vector<std::string>{"Save as", ""}));
  EXPECT_EQ(saved.structured->at("elements")[1].at("value"), "Unsaved changes");
  // A query that is not a string filters nothing.
  const EngineOutcome numeric = call(*engine, "get_window_state", {{"window_id", 1}, {"query", 5}});
  EXPECT_EQ(numeric.structured->at("elements").size(), 23u);

  // Only the value false leaves the picture out, and then without a note.
  const EngineOutcome without =
      call(*engine, "get_window_state", {{"window_id", 1}, {"include_screenshot", false}});
  EXPECT_FALSE(without.image.has_value());
  EXPECT_EQ(without.text.find("No picture"), std::string::npos);
  EXPECT_FALSE(without.structured->contains("screenshot_unavailable"));
  // The string "false" is not the value false, so the picture is still taken.
  const EngineOutcome with_text =
      call(*engine, "get_window_state", {{"window_id", 1}, {"include_screenshot", "false"}});
  EXPECT_TRUE(with_text.image.has_value());
}

// Without a picture the call still succeeds with the controls, screenshot_unavailable true and a
// closing note that names the cause, worded for the Mac on Darwin and for this computer elsewhere.
TEST_F(AgentDesktopReading, WindowStateWithoutAPictureSaysWhy) {
  const std::string note_tail =
      ". The controls above are current; read the window again for a picture.)";
  // The helper's message ends in a period and a space; the note shows it trimmed, as (Display
  // gone).
  const Json list_fails = {
      {"list-windows",
       {{"reply", {{"ok", false}, {"error", {{"code", "X"}, {"message", "Display gone. "}}}}}}}};
  const Json shot_fails = {{"screenshot", {{"reply", {{"ok", false}}}}}};
  struct Case {
    const char* name;
    Platform platform;
    Json commands;
    Json window_id;
    std::string reason;
  };
  // Window 9 has a snapshot but no w-9 in the window list, so the controls come back and only the
  // picture is missing.
  const Case cases[] = {
      {"missing window, linux", Platform::Linux, Json::object(), 9,
       "this window wasn't in this computer's window list"},
      {"missing window, win32", Platform::Win32, Json::object(), 9,
       "this window wasn't in this computer's window list"},
      {"missing window, darwin", Platform::Darwin, Json::object(), 9,
       "this window wasn't in the Mac's window list"},
      {"list fails, linux", Platform::Linux, list_fails, 1,
       "this computer's window list didn't answer (Display gone)"},
      {"list fails, darwin", Platform::Darwin, list_fails, 1,
       "the Mac's window list didn't answer (Display gone)"},
      {"screenshot fails", Platform::Linux, shot_fails, 1, "the screenshot couldn't be taken"},
  };
  // A minimized window: its controls, why there is no picture and how to bring it back.
  script(Json::object());
  {
    auto engine = started();
    const EngineOutcome outcome = call(*engine, "get_window_state", {{"window_id", 8}});
    EXPECT_FALSE(outcome.is_error);
    EXPECT_FALSE(outcome.image.has_value());
    EXPECT_EQ(outcome.structured->at("screenshot_unavailable"), true);
    EXPECT_TRUE(outcome.text.starts_with("- window \"Home\"\n")) << outcome.text;
    EXPECT_TRUE(outcome.text.ends_with(
        "\n\n(No picture this time: the window is minimized. The controls above are current; "
        "bring the window back with open_app, then read it again for a picture.)"))
        << outcome.text;
    const auto commands = helper_commands();
    ASSERT_EQ(commands.size(), 2u) << "no picture is tried of a window not on the screen";
    EXPECT_EQ(commands[1][0], "list-windows");
  }

  for (const Case& c : cases) {
    script(c.commands);
    auto engine = started(c.platform);
    const EngineOutcome outcome = call(*engine, "get_window_state", {{"window_id", c.window_id}});
    EXPECT_FALSE(outcome.is_error) << c.name;
    EXPECT_FALSE(outcome.image.has_value()) << c.name;
    EXPECT_EQ(outcome.structured->at("screenshot_unavailable"), true) << c.name;
    EXPECT_EQ(outcome.structured->at("snapshot_id"), "s1") << c.name;
    EXPECT_TRUE(outcome.text.ends_with("\n\n(No picture this time: " + c.reason + note_tail))
        << c.name << ": " << outcome.text.substr(outcome.text.rfind('\n'));
    EXPECT_TRUE(outcome.text.starts_with("- window \"Home\"\n")) << c.name;
    // Even a failed screenshot leaves no picture folder behind.
    EXPECT_TRUE(temp_folder_is_empty()) << c.name;
  }

  // The plain listing failed: the retry names the snapshot's app.
  script(list_fails);
  // Drops the commands of earlier runs so that only this call's are counted.
  helper_commands();
  auto engine = started();
  call(*engine, "get_window_state", {{"window_id", 1}});
  const auto commands = helper_commands();
  ASSERT_EQ(commands.size(), 3u);
  // The retry limits the listing with --app, naming Files from the snapshot's app.
  EXPECT_EQ(commands[2],
            (std::vector<std::string>{"list-windows", "--app", "Files", "--timeout-ms", "10000"}));
}

// A snapshot marked truncated ends the text with the cut-short note, tree_unavailable ends it with
// that reason in parentheses, and truncated false alone adds nothing.
TEST_F(AgentDesktopReading, WindowStateSaysWhenItsTreeIsCutShortOrMissing) {
  const std::string reason =
      "The window w-1 shows no element tree: its app is not on the accessibility bus.";
  struct Case {
    const char* name;
    Json changes;
    std::string tail;
  };
  const Case cases[] = {
      {"cut short", {{"truncated", true}}, "\n\n(The element tree was cut short.)"},
      {"unavailable", {{"tree_unavailable", reason}, {"truncated", false}}, "\n\n(" + reason + ")"},
      {"whole", {{"truncated", false}}, "- window \"Home\""},
  };
  for (const Case& c : cases) {
    // Built from the same parts as the model's w-1 so only the changed keys differ; the scripted
    // snapshots then hold w-1 alone.
    Json snapshot = {{"app", "Files"}, {"window", {{"title", "Home"}}}, {"tree", files_tree()}};
    snapshot.update(c.changes);
    script(Json::object(), {{"snapshots", {{"w-1", snapshot}}}});
    auto engine = started();
    const EngineOutcome outcome =
        call(*engine, "get_window_state", {{"window_id", 1}, {"include_screenshot", false}});
    EXPECT_FALSE(outcome.is_error) << c.name;
    EXPECT_TRUE(outcome.text.starts_with("- window \"Home\"\n")) << c.name << ": " << outcome.text;
    if (std::string_view(c.name) == "whole") {
      EXPECT_EQ(outcome.text.find("(The element tree"), std::string::npos) << outcome.text;
    } else {
      EXPECT_TRUE(outcome.text.ends_with(c.tail)) << c.name << ": " << outcome.text;
    }
  }
}

// A field the secret-field test classes as secret shows that it holds something, never what:
// not in its element, not in the text, not through a query.
TEST_F(AgentDesktopReading, WindowStateHidesTheValuesOfSecretFields) {
  const std::string number = "4111 1111 1111 1111";
  const Json tree = {
      {"role", "window"},
      {"name", "Pay"},
      {"children",
       {{{"role", "textbox"},
         {"name", "Card number"},
         {"value", number},
         {"value_length", 5'000},
         {"ref_id", "card"}},
        {{"role", "textbox"},
         {"name", nullptr},
         {"description", "One-time code"},
         {"value", "123456"},
         {"ref_id", "otp"}},
        {{"role", "textbox"}, {"name", "API key"}, {"value", ""}, {"ref_id", "key"}},
        {{"role", "textbox"},
         {"name", "Notes"},
         {"value", "my password is in the drawer"},
         {"value_length", 9'000},
         {"ref_id", "notes"}},
        {{"role", "label"}, {"name", "Card number"}, {"value", "shown"}, {"ref_id", "label"}}}}};
  // Only w-1's snapshot is replaced, with a window of four textboxes and a label, read without a
  // picture.
  script(Json::object(), {{"snapshots", {{"w-1", {{"app", "Shop"}, {"tree", tree}}}}}});
  auto engine = started();
  const EngineOutcome outcome =
      call(*engine, "get_window_state", {{"window_id", 1}, {"include_screenshot", false}});
  const std::string hidden = "(filled in; hidden, as it may be a secret)";
  EXPECT_EQ(outcome.text.find(number), std::string::npos) << outcome.text;
  EXPECT_EQ(outcome.text.find("123456"), std::string::npos) << outcome.text;
  EXPECT_NE(outcome.text.find("- textbox \"Card number\" [s00000001:1]: " + hidden),
            std::string::npos)
      << outcome.text;
  const Json& elements = outcome.structured->at("elements");
  ASSERT_EQ(elements.size(), 5u);
  EXPECT_EQ(elements[0].at("value"), hidden);
  EXPECT_EQ(elements[1].at("value"), hidden) << "named by its description";
  EXPECT_EQ(elements[2].at("value"), "") << "an empty field says it is empty";
  EXPECT_EQ(elements[3].at("value"), "my password is in the drawer")
      << "a field is judged by what it is, not by the words in it";
  EXPECT_EQ(elements[3].at("value_length"), 9'000) << "a cut value says its whole length";
  EXPECT_EQ(elements[4].at("value"), "shown") << "a label is no field";
  EXPECT_FALSE(elements[0].contains("value_length")) << "nor how long a secret is";

  const EngineOutcome found =
      call(*engine, "get_window_state",
           {{"window_id", 1}, {"query", "4111"}, {"include_screenshot", false}});
  // Hidden values take no part in a query, so searching for digits of the card number finds no
  // element.
  EXPECT_EQ(found.structured->at("elements"), Json::array()) << "a query finds no secret";
}

TEST_F(AgentDesktopReading, WindowStateHandsOnTheHelpersFailure) {
  auto engine = started();
  // w-6 has no snapshot, so the helper's error comes back as WINDOW_NOT_FOUND after the snapshot
  // command alone, with no listing or screenshot.
  const EngineOutcome outcome = call(*engine, "get_window_state", {{"window_id", 6}});
  EXPECT_EQ(outcome, (EngineOutcome{.text = "No window w-6.",
                                    .image = std::nullopt,
                                    .structured = Json{{"code", "WINDOW_NOT_FOUND"}},
                                    .is_error = true}));
  EXPECT_EQ(helper_commands().size(), 1u);
  // A read that never got its snapshot takes no snapshot number.
  EXPECT_EQ(call(*engine, "get_window_state", {{"window_id", 1}}).structured->at("snapshot_id"),
            "s1");
}

// The picture comes from screen 0, the primary display, scaled from 1600x900 to 1280x720. Only
// visible windows are listed, in list order, with the numeric part of the id as window_id (w-007
// gives 7), and pid or title left out where the model has none.
TEST_F(AgentDesktopReading, DesktopStateShowsTheScreenAndTheVisibleWindows) {
  auto engine = started();
  const EngineOutcome outcome = call(*engine, "get_desktop_state", Json::object());
  EXPECT_FALSE(outcome.is_error);
  ASSERT_TRUE(outcome.image.has_value());
  EXPECT_EQ(outcome.image->width, 1280u);
  EXPECT_EQ(outcome.image->height, 720u);
  // One line per window, app name then title; a window without a title still gets the colon and
  // space.
  EXPECT_EQ(outcome.text, "Files: Home\nEditor: notes.txt\nBare: ");
  EXPECT_EQ(*outcome.structured,
            (Json{{"width", 1280},
                  {"height", 720},
                  {"windows",
                   {{{"pid", 10}, {"window_id", 1}, {"app_name", "Files"}, {"title", "Home"}},
                    {{"pid", 11}, {"window_id", 2}, {"app_name", "Editor"}, {"title", "notes.txt"}},
                    {{"window_id", 7}, {"app_name", "Bare"}}}}}));
  const auto commands = helper_commands();
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0], std::vector<std::string>{"list-displays"});
  EXPECT_EQ(std::vector<std::string>(commands[1].begin(), commands[1].begin() + 3),
            (std::vector<std::string>{"screenshot", "--screen", "0"}));
  EXPECT_EQ(commands[2], (std::vector<std::string>{"list-windows", "--timeout-ms", "10000"}));
  EXPECT_TRUE(temp_folder_is_empty());

  // 640.7 is floored to 640 for the long side, and 1600x900 scaled to 640 wide is 360 high.
  const EngineOutcome small = call(*engine, "get_desktop_state", {{"max_image_dimension", 640.7}});
  EXPECT_EQ(small.image->width, 640u);
  EXPECT_EQ(small.image->height, 360u);
}

TEST_F(AgentDesktopReading, DesktopStateWithoutWindowsOrPicture) {
  const Json list_fails = {{"list-windows", {{"reply", {{"ok", false}}}}}};
  script(list_fails);
  for (Platform platform : {Platform::Linux, Platform::Darwin}) {
    auto engine = started(platform);
    const EngineOutcome outcome = call(*engine, "get_desktop_state", Json::object());
    EXPECT_FALSE(outcome.is_error);
    EXPECT_TRUE(outcome.image.has_value());
    // The picture is kept and the failed listing is reported in the text and as
    // windows_unavailable, not as an error.
    EXPECT_EQ(outcome.text,
              std::string("(The picture is current, but the list of open windows couldn't be "
                          "read: ") +
                  (platform == Platform::Darwin ? "the Mac didn't answer"
                                                : "this computer didn't answer") +
                  ". Ask for the windows again in a moment.)");
    EXPECT_EQ(*outcome.structured,
              (Json{{"width", 1280}, {"height", 720}, {"windows_unavailable", true}}));
  }

  // The only window is hidden, so the list is empty and the text too.
  script(Json::object(), {{"windows", {{{"id", "w-1"}, {"visible", false}}}}});
  auto engine = started();
  const EngineOutcome empty = call(*engine, "get_desktop_state", Json::object());
  EXPECT_EQ(empty.text, "");
  EXPECT_EQ(empty.structured->at("windows"), Json::array());

  struct Case {
    Platform platform;
    const char* text;
  };
  // Win32 and Darwin add the permission hint and Linux does not; the helper's own message denied
  // is shown on none.
  const Case capture_cases[] = {
      {Platform::Linux, "The screen couldn't be captured."},
      {Platform::Win32, "The screen couldn't be captured. Screen Recording permission may be off."},
      {Platform::Darwin,
       "The screen couldn't be captured. Screen Recording permission may be off."},
  };
  script({{"screenshot", {{"reply", {{"ok", false}, {"error", {{"message", "denied"}}}}}}}});
  for (const Case& c : capture_cases) {
    auto failing = started(c.platform);
    EXPECT_EQ(
        call(*failing, "get_desktop_state", Json::object()),
        (EngineOutcome{
            .text = c.text, .image = std::nullopt, .structured = std::nullopt, .is_error = true}));
    EXPECT_TRUE(temp_folder_is_empty());
  }

  // With no display that is primary, the call fails with the general message and an empty
  // structured object.
  script(Json::object(), {{"displays", {{{"is_primary", false}}}}});
  auto no_display = started();
  EXPECT_EQ(call(*no_display, "get_desktop_state", Json::object()),
            (EngineOutcome{.text = "That didn't work on this computer.",
                           .image = std::nullopt,
                           .structured = Json::object(),
                           .is_error = true}));
}

// Each hanging command writes its pid file once it runs, and the coroutine cancels only then, so
// the cancel always meets a running helper. A cancelled snapshot becomes NO_ANSWER, a cancelled
// screenshot the capture failure, and no picture folder is left.
TEST_F(AgentDesktopReading, CancellingACallEndsItWithTheHelpersNoAnswer) {
  struct Case {
    const char* tool;
    const char* command;
    EngineOutcome outcome;
  };
  const Case cases[] = {
      {"get_window_state", "snapshot",
       EngineOutcome{.text = "The operation was aborted.",
                     .image = std::nullopt,
                     .structured = Json{{"code", "NO_ANSWER"}},
                     .is_error = true}},
      {"get_desktop_state", "screenshot",
       EngineOutcome{.text = "The screen couldn't be captured.",
                     .image = std::nullopt,
                     .structured = std::nullopt,
                     .is_error = true}},
  };
  for (const Case& c : cases) {
    const auto pid_file = dir_ / (std::string(c.command) + ".pid");
    script({{c.command, {{"pid_file", pid_file.string()}, {"hang", true}}}});
    auto engine = started();
    CancellationToken cancel;
    // Cancel once the helper is known to run.
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          co_await until_exists(pid_file);
          cancel.cancel();
        },
        [](std::exception_ptr) {});
    const EngineResult result =
        run_until_done(io_, engine->call_tool(c.tool, Json{{"window_id", 1}}, cancel));
    EXPECT_EQ(result, EngineResult(c.outcome)) << c.tool;
    EXPECT_TRUE(temp_folder_is_empty()) << c.tool;
  }
}

TEST_F(AgentDesktopReading, PermissionProbeRunsTheHelper) {
  struct Case {
    Json reply;
    bool granted;
  };
  // Only an accessibility state of granted counts; the third row shows that an ok given as the
  // string "false" does not turn a granted answer into a refusal.
  const Case cases[] = {
      {{{"ok", true}, {"data", {{"accessibility", {{"state", "granted"}}}}}}, true},
      {{{"ok", true}, {"data", {{"accessibility", {{"state", "denied"}}}}}}, false},
      {{{"ok", "false"}, {"data", {{"accessibility", {{"state", "granted"}}}}}}, true},
  };
  for (const Case& c : cases) {
    script({{"permissions", {{"reply", c.reply}}}});
    // Built directly rather than started, with the scripted helper's path and a fixed platform.
    AgentDesktopEngine engine(std::filesystem::path(NRV_FAKE_AGENT_DESKTOP), Platform::Linux);
    EXPECT_EQ(run_until_done(io_, engine.permissions_granted()), c.granted) << c.reply;
    EXPECT_EQ(helper_commands(), std::vector<std::vector<std::string>>{{"permissions"}});
  }
  // A helper that never answers is not granted once the probe's limit has passed.
  script({{"permissions", {{"hang", true}}}});
  AgentDesktopEngine stalled(std::filesystem::path(NRV_FAKE_AGENT_DESKTOP), Platform::Linux,
                             AgentDesktopTimings{.permission_limit = std::chrono::milliseconds(1)});
  EXPECT_FALSE(run_until_done(io_, stalled.permissions_granted()));
  // A busy computer can run the stand-in as far as its log before the limit's kill: that run is
  // the stalled probe's own, and no other.
  const auto stalled_runs = helper_commands();
  EXPECT_LE(stalled_runs.size(), 1u);
  for (const auto& command : stalled_runs) {
    EXPECT_EQ(command, std::vector<std::string>{"permissions"});
  }

  // The reading of the recording state starts no helper.
  auto engine = started();
  EXPECT_TRUE(call(*engine, "get_recording_state", Json::object()).structured->contains("enabled"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "log.jsonl"));
}

TEST_F(AgentDesktopReading, StandInKeepsItsClipboardBetweenRuns) {
  auto runner = std::make_shared<DesktopHelperRunner>(NRV_FAKE_AGENT_DESKTOP);
  // Each call is its own helper process on the test's io_context, with input passed on standard
  // input when given.
  auto run = [&](std::vector<std::string> arguments, std::optional<std::string> input) {
    HelperRunOptions options;
    options.input = std::move(input);
    return run_until_done(io_, runner->run_helper(std::move(arguments), std::move(options)));
  };
  // Text set by one run is read back by the next, and after clear the text is null.
  EXPECT_EQ(run({"clipboard-get"}, std::nullopt).data, (Json{{"text", "kept"}}));
  EXPECT_EQ(run({"clipboard-set", "--stdin"}, "new text").ok, Json(true));
  EXPECT_EQ(run({"clipboard-get"}, std::nullopt).data, (Json{{"text", "new text"}}));
  EXPECT_EQ(run({"clipboard-clear"}, std::nullopt).ok, Json(true));
  EXPECT_EQ(run({"clipboard-get"}, std::nullopt).data, (Json{{"text", nullptr}}));
}

// Each picture records, for its window or for the screen, the picture's origin on the screen and
// the screen pixels per picture pixel; resolve_point maps a picture point through the frame for
// its window, or the screen's when no window is given.
TEST_F(AgentDesktopReading, PicturesRecordTheFramesThatPointsLandThrough) {
  using desktop_detail::PictureFrame;
  auto helper = std::make_shared<desktop_detail::DesktopHelper>();
  helper->runner = std::make_shared<DesktopHelperRunner>(NRV_FAKE_AGENT_DESKTOP);
  auto frames = [&] {
    std::lock_guard lock(helper->tables_mutex);
    return helper->tables.picture_frames;
  };
  auto read = [&](const char* tool, Json arguments) {
    auto body = std::string_view(tool) == "get_window_state" ? desktop_detail::get_window_state
                                                             : desktop_detail::get_desktop_state;
    return run_until_done(io_, body(helper, tool, std::move(arguments), CancellationToken{}));
  };

  ASSERT_TRUE(read("get_window_state", {{"window_id", 1}}));
  // w-1's shot is full size at its bounds' corner, 100,50, so the scale is 1.
  EXPECT_EQ(frames().at("w-1"), (PictureFrame{100, 50, 1}));
  // A read without a picture leaves the window's frame alone.
  ASSERT_TRUE(read("get_window_state", {{"window_id", 1}, {"max_image_dimension", 500}}));
  // Capped at 500 pixels, the 1000x800 shot is halved, so each picture pixel spans 2 screen
  // pixels.
  EXPECT_EQ(frames().at("w-1"), (PictureFrame{100, 50, 2}));
  ASSERT_TRUE(read("get_window_state", {{"window_id", 1}, {"include_screenshot", false}}));
  EXPECT_EQ(frames().at("w-1"), (PictureFrame{100, 50, 2}));

  ASSERT_TRUE(read("get_desktop_state", Json::object()));
  // The 1600-wide screen shown 1280 wide gives 1600 / 1280 = 1.25.
  EXPECT_EQ(frames().at("screen"), (PictureFrame{0, 0, 1.25}));
  // x 100 × 1.25 is 125, and y 10 × 1.25 is 12.5, which comes out as 13.
  EXPECT_EQ(desktop_detail::resolve_point(*helper, {{"x", 100}, {"y", 10}}),
            (std::pair<double, double>{125, 13}));
  // Through w-1's latest frame: 100 × 2 + 100 = 300 and 10 × 2 + 50 = 70.
  EXPECT_EQ(desktop_detail::resolve_point(*helper, {{"window_id", "1"}, {"x", 100}, {"y", 10}}),
            (std::pair<double, double>{300, 70}));

  // A failed picture writes no frame and leaves no folder.
  script({{"screenshot", {{"reply", {{"ok", false}}}}}});
  ASSERT_TRUE(read("get_desktop_state", {{"max_image_dimension", 100}}));
  // The scale stays 1.25 from the previous picture.
  EXPECT_EQ(frames().at("screen"), (PictureFrame{0, 0, 1.25}));
  EXPECT_TRUE(temp_folder_is_empty());

  // A primary display without bounds: the shot's own size stands in for the screen's, so later
  // points are not all sent to the origin.
  script(Json::object(), {{"displays", {{{"is_primary", true}}}},
                          {"screen_size", {{"width", 2560}, {"height", 1440}}}});
  ASSERT_TRUE(read("get_desktop_state", Json::object()));
  // The 2560x1440 shot shown at 1280x720 gives a scale of 2.
  EXPECT_EQ(frames().at("screen"), (PictureFrame{0, 0, 2}));
  // 640 × 2 = 1280 and 360 × 2 = 720, the middle of the screen rather than the origin.
  EXPECT_EQ(desktop_detail::resolve_point(*helper, {{"x", 640}, {"y", 360}}),
            (std::pair<double, double>{1280, 720}));
}

}  // namespace
}  // namespace nrv
