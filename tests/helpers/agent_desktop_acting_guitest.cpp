// The desktop helper acting on desktops of the tests' own, as the engine runs it: clicks,
// wheels and keys reach the GTK test window (which records what reached it), stale refs act on
// nothing, and launched apps come up on their own. A bare Xvfb (the helper sets the input focus
// itself) and one managed by openbox (activation through the window manager).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "nrv/test/temp_dir.hpp"
#include "nrv/test/wait.hpp"
#include "private_desktop.hpp"

namespace nrv::test {
namespace {

void each_node(const Json& node, const std::function<void(const Json&)>& visit) {
  visit(node);
  if (const Json* children = json_map_get(node, "children"); children && children->is_array()) {
    for (const auto& child : *children) {
      each_node(child, visit);
    }
  }
}

std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back(line);
  }
  return lines;
}

// The list's scroll position last recorded, or -1.
int last_scroll(const std::filesystem::path& record) {
  int value = -1;
  for (const auto& line : lines_of(record)) {
    if (line.starts_with("scroll ")) {
      value = std::stoi(line.substr(7));
    }
  }
  return value;
}

// A test window that records what reaches it.
struct TestWindow {
  std::unique_ptr<Program> program;
  std::string id;
  std::filesystem::path record;
};

class ActingFixture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(desktop().ready()) << desktop().failure(); }
  virtual PrivateDesktop& desktop() = 0;

  TestWindow open_window(const std::string& title, std::vector<std::string> extra = {}) {
    TestWindow window;
    window.record = records_ / (title + ".record");
    std::vector<std::string> arguments{NRV_DESKTOP_TEST_WINDOW, "--title", title, "--record",
                                       window.record.string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    window.program = desktop().start(arguments);
    const auto listed = desktop().wait_for_window(title);
    EXPECT_TRUE(listed.has_value()) << "the window \"" << title << "\" never showed";
    window.id = listed ? listed->value("id", "") : "";
    return window;
  }

  HelperRun run(const std::vector<std::string>& args, const Environment& extra = {}) {
    return desktop().helper(args, extra);
  }

  Json ok_data(const std::vector<std::string>& args) {
    const HelperRun result = run(args);
    EXPECT_EQ(result.envelope.value("ok", false), true) << result.stdout_text;
    return result.envelope.value("data", Json(nullptr));
  }

  std::string error_code(const std::vector<std::string>& args) {
    const HelperRun result = run(args);
    EXPECT_EQ(result.envelope.value("ok", true), false) << result.stdout_text;
    return result.envelope.value("/error/code"_json_pointer, "");
  }

  Json snapshot(const std::string& window_id) {
    return ok_data({"snapshot", "--window-id", window_id, "--session", "norvessa"})
        .value("tree", Json(nullptr));
  }

  // The ref of the element with this name and role, from a fresh read of the window.
  std::string ref_of(const std::string& window_id, const std::string& name,
                     const std::string& role) {
    std::string ref;
    each_node(snapshot(window_id), [&](const Json& node) {
      if (ref.empty() && node.value("name", "") == name && node.value("role", "") == role) {
        ref = node.value("ref_id", "");
      }
    });
    EXPECT_FALSE(ref.empty()) << name << " has no ref";
    return ref;
  }

  std::string value_of(const std::string& window_id, const std::string& name) {
    std::string value = "<none>";
    each_node(snapshot(window_id), [&](const Json& node) {
      if (node.value("name", "") == name && node.value("role", "") == "textbox") {
        value = node.value("value", "<none>");
      }
    });
    return value;
  }

  std::string focused_name(const std::string& window_id) {
    const Json found = ok_data({"find", "--window-id", window_id, "--state", "focused=true",
                                "--limit", "1", "--session", "norvessa"});
    const Json* matches = json_map_get(found, "matches");
    return matches != nullptr && !matches->empty() ? matches->at(0).value("name", "") : "";
  }

  TempDir records_;
};

class BareActingTest : public ActingFixture {
 protected:
  static void SetUpTestSuite() {
    desktop_ = std::make_unique<PrivateDesktop>(PrivateDesktop::Options{.window_manager = false});
  }
  static void TearDownTestSuite() { desktop_.reset(); }
  PrivateDesktop& desktop() override { return *desktop_; }
  static std::unique_ptr<PrivateDesktop> desktop_;
};
std::unique_ptr<PrivateDesktop> BareActingTest::desktop_;

class ManagedActingTest : public ActingFixture {
 protected:
  static void SetUpTestSuite() {
    // Apps are launched by name: none of the machine's, only the entries the tests write.
    desktop_ = std::make_unique<PrivateDesktop>(
        PrivateDesktop::Options{.window_manager = true, .apps = std::vector<std::string>{}});
  }
  static void TearDownTestSuite() { desktop_.reset(); }
  PrivateDesktop& desktop() override { return *desktop_; }
  static std::unique_ptr<PrivateDesktop> desktop_;
};
std::unique_ptr<PrivateDesktop> ManagedActingTest::desktop_;

TEST_F(BareActingTest, AClickByRefPressesTheButtonWithAndWithoutHeaded) {
  auto window = open_window("Click Window");
  const std::string button = ref_of(window.id, "Press me", "button");

  // A button's action may open a dialog inside the app's handling of the call, which freezes the
  // app: where the button shows, it is clicked as a person clicks it, headed or not.
  const Json by_default = ok_data({"click", button, "--session", "norvessa"});
  EXPECT_EQ(by_default.at("method"), "input");
  ASSERT_TRUE(
      wait_until(kComeUpLimit, [&] { return count_of(window.record, "clicked Press me") == 1; }));
  EXPECT_EQ(count_of(window.record, "press 1 Press me"), 1U);

  const Json by_input = ok_data({"--headed", "click", button, "--session", "norvessa"});
  EXPECT_EQ(by_input.at("method"), "input");
  ASSERT_TRUE(
      wait_until(kComeUpLimit, [&] { return count_of(window.record, "clicked Press me") == 2; }));
  EXPECT_EQ(count_of(window.record, "press 1 Press me"), 2U);

  // Where it does not show (its window moved off the screen), only its action reaches it.
  Program mover(
      Launch{.arguments = {"xdotool", "windowmove",
                           std::to_string(std::stoull(window.id.substr(2))), "-3000", "-3000"},
             .environment = desktop().environment()});
  const std::optional<int> moved = mover.wait_status(kComeUpLimit);
  ASSERT_TRUE(moved && WIFEXITED(*moved) && WEXITSTATUS(*moved) == 0);
  Json by_action;
  ASSERT_TRUE(wait_until(kComeUpLimit, [&] {
    const HelperRun run = desktop().helper({"click", button, "--session", "norvessa"});
    by_action = run.envelope.value("data", Json());
    return by_action.is_object() && by_action.value("method", "") == "action";
  })) << by_action;
  ASSERT_TRUE(
      wait_until(kComeUpLimit, [&] { return count_of(window.record, "clicked Press me") == 3; }));
  EXPECT_EQ(count_of(window.record, "press 1 Press me"), 2U) << "no pointer input off the screen";
}

TEST_F(BareActingTest, ClickingATextEntryFocusesItAndSubmitsNothing) {
  auto window = open_window("Entry Window");
  const std::string password = ref_of(window.id, "Password", "password");
  const std::string name = ref_of(window.id, "Your name", "textbox");
  for (const auto& [ref, field] : std::vector<std::pair<std::string, std::string>>{
           {password, "Password"}, {name, "Your name"}}) {
    SCOPED_TRACE(field);
    EXPECT_EQ(ok_data({"click", ref, "--session", "norvessa"}).at("method"), "focus");
    EXPECT_TRUE(wait_until(kComeUpLimit, [&] { return focused_name(window.id) == field; }));
  }
  EXPECT_EQ(count_of(window.record, "activate Your name"), 0U) << "the form was submitted";
  EXPECT_EQ(value_of(window.id, "Your name"), "Ada");
}

TEST_F(BareActingTest, DoubleAndRightClicksReachTheirTarget) {
  auto window = open_window("Double Window");
  const std::string button = ref_of(window.id, "Press me", "button");
  ok_data({"--headed", "double-click", button, "--session", "norvessa"});
  EXPECT_TRUE(
      wait_until(kComeUpLimit, [&] { return count_of(window.record, "double Press me") == 1; }));
  ok_data({"--headed", "right-click", button, "--session", "norvessa"});
  EXPECT_TRUE(
      wait_until(kComeUpLimit, [&] { return count_of(window.record, "press 3 Press me") == 1; }));
  // Without real input a button has no menu action, and a double click is input only.
  EXPECT_EQ(error_code({"right-click", button, "--session", "norvessa"}), "NO_MENU_ACTION");
  EXPECT_EQ(error_code({"double-click", button, "--session", "norvessa"}), "INVALID_ARGS");
  EXPECT_EQ(count_of(window.record, "press 3 Press me"), 1U);
}

TEST_F(BareActingTest, MouseClickClicksAtThePoint) {
  auto window = open_window("Point Window");
  // The window sits at 40, 60 and its first button spans its width at the top.
  ok_data({"--headed", "mouse-click", "--xy=280,72", "--button", "left", "--count", "1"});
  EXPECT_TRUE(
      wait_until(kComeUpLimit, [&] { return count_of(window.record, "clicked Press me") == 1; }));
  ok_data({"--headed", "mouse-click", "--xy=280,72", "--button", "middle", "--count", "1"});
  EXPECT_TRUE(
      wait_until(kComeUpLimit, [&] { return count_of(window.record, "press 2 Press me") == 1; }));
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"--headed", "mouse-click", "--xy=NaN,NaN", "--button", "left", "--count", "1"},
           {"--headed", "mouse-click", "--xy=280,72", "--button", "back", "--count", "1"},
           {"--headed", "mouse-click", "--xy=280,72", "--button", "left", "--count", "0"},
           {"--headed", "mouse-click", "--xy=99999,72", "--button", "left", "--count", "1"}}) {
    SCOPED_TRACE(::testing::PrintToString(bad));
    EXPECT_EQ(error_code(bad), "INVALID_ARGS");
  }
  EXPECT_EQ(count_of(window.record, "press 1 Press me"), 1U) << "a refused click clicked";
}

TEST_F(BareActingTest, ScrollByRefAndMouseWheelMoveTheList) {
  auto window = open_window("Scroll Window", {"--many", "300"});
  const std::string item = ref_of(window.id, "Item 0", "button");
  const std::string far_item = ref_of(window.id, "Item 80", "button");
  const Json scrolled =
      ok_data({"scroll", item, "--direction", "down", "--amount", "3", "--session", "norvessa"});
  int after_ref = -1;
  ASSERT_TRUE(wait_until(kComeUpLimit, [&] {
    after_ref = last_scroll(window.record);
    return after_ref > 0;
  })) << "the list never scrolled";

  // An element out of view is brought into it, toward where it lies, whatever its app reports of
  // its place while hidden; the wheel goes to the pane, never to what shows at the element's place.
  const Json far = ok_data({"scroll", far_item, "--session", "norvessa"});
  EXPECT_EQ(far.value("into_view", false), true) << far.dump();
  ASSERT_TRUE(wait_until(kComeUpLimit, [&] { return last_scroll(window.record) > after_ref; }))
      << "the list never moved toward Item 80";
  after_ref = last_scroll(window.record);
  EXPECT_EQ(count_of(window.record, "clicked Item 80"), 0U);

  const std::string x = "--x=" + std::to_string(scrolled.at("x").get<long>());
  const std::string y = "--y=" + std::to_string(scrolled.at("y").get<long>());
  ok_data({"--headed", "mouse-wheel", x, y, "--dy", "-3"});
  int after_down = -1;
  ASSERT_TRUE(wait_until(kComeUpLimit, [&] {
    after_down = last_scroll(window.record);
    return after_down > after_ref;
  })) << "--dy -3 did not scroll down";
  // The list may still be taking in the three steps down when it is first seen lower; five steps
  // up end above where the wheel began however the steps interleave.
  ok_data({"--headed", "mouse-wheel", x, y, "--dy", "5"});
  EXPECT_TRUE(wait_until(kComeUpLimit, [&] { return last_scroll(window.record) < after_ref; }))
      << "--dy 5 did not scroll up";
}

TEST_F(BareActingTest, AnElementOnAPageBehindAnotherTabIsActedOnByNoStep) {
  auto window = open_window("Tabs Window", {"--tabs"});
  const std::string button = ref_of(window.id, "Page one button", "button");
  const std::string field = ref_of(window.id, "Page one field", "textbox");
  ok_data({"click", ref_of(window.id, "Next page", "button"), "--session", "norvessa"});
  // The first page goes behind the second: a read no longer lists what it holds.
  ASSERT_TRUE(wait_until(kComeUpLimit, [&] {
    bool listed = false;
    each_node(snapshot(window.id), [&](const Json& node) {
      listed = listed || node.value("name", "") == "Page one button";
    });
    return !listed;
  })) << "the first page never went behind";

  // Its elements are still there, visible to their app but not showing: every step by their
  // tokens is refused, where their actions would have answered done with nothing seen.
  struct Step {
    std::vector<std::string> args;
    std::optional<std::string> input;
  };
  const std::vector<Step> steps{
      {{"click", button, "--session", "norvessa"}, std::nullopt},
      {{"--headed", "click", button, "--session", "norvessa"}, std::nullopt},
      {{"right-click", button, "--session", "norvessa"}, std::nullopt},
      {{"scroll", button, "--session", "norvessa"}, std::nullopt},
      {{"click", field, "--session", "norvessa"}, std::nullopt},
      {{"type", field, "--stdin", "--session", "norvessa"}, "typed"},
      {{"set-value", field, "--stdin", "--session", "norvessa"}, "set"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.args.at(0) + " " + step.args.at(1));
    const HelperRun run = desktop().helper(step.args, {}, {}, step.input);
    EXPECT_EQ(run.envelope.value("/error/code"_json_pointer, ""), "ELEMENT_HIDDEN")
        << run.stdout_text;
    EXPECT_NE(run.envelope.value("/error/message"_json_pointer, "").find("does not show"),
              std::string::npos)
        << run.stdout_text;
  }
  EXPECT_EQ(count_of(window.record, "clicked Page one button"), 0U);
  for (const auto& line : lines_of(window.record)) {
    EXPECT_FALSE(line.starts_with("changed Page one field")) << line;
  }
}

TEST_F(BareActingTest, AStaleRefActsOnNothing) {
  std::string button;
  std::string entry;
  {
    auto closing = open_window("Closing Window");
    button = ref_of(closing.id, "Press me", "button");
  }
  EXPECT_EQ(error_code({"click", button, "--session", "norvessa"}), "STALE_REF");
  EXPECT_EQ(error_code({"--headed", "click", button, "--session", "norvessa"}), "STALE_REF");
  EXPECT_EQ(error_code({"click", "nothing.1", "--session", "norvessa"}), "STALE_REF");

  // An element at the stored place that is not the one read (its name changed) is stale too.
  auto window = open_window("Changed Window");
  button = ref_of(window.id, "Press me", "button");
  const auto store =
      desktop().home() / "runtime" / "norvessa-agent-desktop" / "refs-norvessa.lines";
  std::ifstream in(store);
  std::stringstream text;
  text << in.rdbuf();
  // One line a ref: its number, then its fields, the name last.
  const std::string line_start = "\n" + button.substr(button.find('.') + 1) + "\t";
  std::string stored = text.str();
  const std::size_t line = stored.find(line_start);
  ASSERT_NE(line, std::string::npos) << stored.substr(0, 500);
  const std::size_t name = stored.find("\tPress me\n", line);
  ASSERT_NE(name, std::string::npos);
  ASSERT_LT(name, stored.find('\n', line + 1));
  stored.replace(name, std::string_view("\tPress me").size(), "\tPress you");
  write_file(store, stored);
  EXPECT_EQ(error_code({"click", button, "--session", "norvessa"}), "STALE_REF");
  EXPECT_EQ(error_code({"scroll", button, "--session", "norvessa"}), "STALE_REF");
  EXPECT_EQ(count_of(window.record, "clicked Press me"), 0U);
}

TEST_F(BareActingTest, PressSendsKeysOfTheTableAndRefusesTheRest) {
  auto window = open_window("Keys Window");
  EXPECT_EQ(value_of(window.id, "Your name"), "Ada");
  for (const auto& refused : {"ctrl+alt+F2", "XF86PowerOff", "banana", "ctrl+alt+delete"}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(error_code({"press", refused, "--force", "--window-id", window.id}), "KEY_REFUSED");
  }
  ok_data({"press", "ctrl+a", "--force", "--window-id", window.id});
  ok_data({"press", "delete", "--force", "--window-id", window.id});
  EXPECT_TRUE(wait_until(kComeUpLimit, [&] { return value_of(window.id, "Your name").empty(); }));
  ok_data({"--headed", "press", "shift+x", "--force"});
  EXPECT_TRUE(wait_until(kComeUpLimit, [&] { return value_of(window.id, "Your name") == "X"; }));
  ok_data({"press", "delete", "--force", "--app", "nrv_desktop_test_window"});
  EXPECT_TRUE(wait_until(kComeUpLimit, [&] { return value_of(window.id, "Your name").empty(); }));
  EXPECT_EQ(error_code({"press", "x", "--force", "--app", "No Such App"}), "APP_NOT_FOUND");
}

TEST_F(ManagedActingTest, HeadedInputActivatesTheWindowBehindFirst) {
  auto behind = open_window("Behind Window");
  auto front = open_window("Front Window");
  ASSERT_TRUE(wait_until(kComeUpLimit, [&] {
    const Json windows = ok_data({"list-windows"});
    return windows.is_array() && !windows.empty() && windows[0].value("id", "") == front.id &&
           windows[0].value("is_focused", false);
  }));
  // The two windows overlap: the click can only reach the one behind once it is in front.
  const std::string button = ref_of(behind.id, "Press me", "button");
  ok_data({"--headed", "click", button, "--session", "norvessa"});
  EXPECT_TRUE(
      wait_until(kComeUpLimit, [&] { return count_of(behind.record, "press 1 Press me") == 1; }));
  EXPECT_EQ(count_of(front.record, "press 1 Press me"), 0U);
}

TEST_F(ManagedActingTest, PressWithAWindowIdReachesItWhenAnotherIsInFront) {
  auto behind = open_window("Typing Behind");
  auto front = open_window("Typing Front");
  ASSERT_TRUE(wait_until(kComeUpLimit, [&] {
    const Json windows = ok_data({"list-windows"});
    return windows.is_array() && !windows.empty() && windows[0].value("id", "") == front.id &&
           windows[0].value("is_focused", false);
  }));
  ok_data({"press", "ctrl+a", "--force", "--window-id", behind.id});
  ok_data({"press", "delete", "--force", "--window-id", behind.id});
  EXPECT_TRUE(wait_until(kComeUpLimit, [&] { return value_of(behind.id, "Your name").empty(); }));
  EXPECT_EQ(value_of(front.id, "Your name"), "Ada");
}

TEST_F(ManagedActingTest, AWindowThatDoesNotComeToTheFrontGetsNothing) {
  auto aloof = open_window("Aloof Window", {"--focusable", "no"});
  auto front = open_window("Aloof Front");
  const Environment short_wait{{"NRV_AGENT_DESKTOP_ACTIVATION_WAIT_MS", "100"}};
  const std::string button = ref_of(aloof.id, "Press me", "button");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--headed", "click", button, "--session", "norvessa"},
           {"press", "delete", "--force", "--window-id", aloof.id},
       }) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const HelperRun result = run(args, short_wait);
    EXPECT_EQ(result.envelope.value("/error/code"_json_pointer, ""), "ACTIVATION_FAILED")
        << result.stdout_text;
  }
  // Nothing was pressed anywhere: not in the window named, nor in the one in front.
  EXPECT_EQ(value_of(front.id, "Your name"), "Ada");
  EXPECT_EQ(count_of(aloof.record, "press 1 Press me"), 0U);
  EXPECT_EQ(value_of(aloof.id, "Your name"), "Ada");
}

TEST_F(ManagedActingTest, LaunchStartsADesktopEntryOnItsOwn) {
  const auto applications = desktop().home() / "data" / "applications";
  std::filesystem::create_directories(applications);
  write_file(applications / "nrv-launch-probe.desktop",
             std::string("[Desktop Entry]\nType=Application\nName=Launch Probe\nExec=") +
                 NRV_DESKTOP_TEST_WINDOW + " --title \"Launched Window\"\n");
  write_file(applications / "nrv-slow-probe.desktop",
             "[Desktop Entry]\nType=Application\nName=Slow Probe\nExec=sleep 60\n");

  LaunchedApp launched;
  const Json data = ok_data({"--headed", "launch", "launch probe", "--activate"});
  ASSERT_TRUE(data.is_object());
  launched.pid = data.value("pid", -1);
  ASSERT_GT(launched.pid, 0) << data;
  EXPECT_EQ(data.at("app"), "Launch Probe");
  EXPECT_EQ(data.at("window").at("title"), "Launched Window");
  // The helper has ended (its reply was read to the end) while the app runs on, in a session of
  // its own, holding none of the helper's descriptors.
  EXPECT_EQ(::kill(launched.pid, 0), 0);
  EXPECT_EQ(::getsid(launched.pid), launched.pid);
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(launched.pid) + "/fd")) {
    const auto target = std::filesystem::read_symlink(entry.path()).string();
    const int fd = std::stoi(entry.path().filename().string());
    if (fd <= 2) {
      EXPECT_EQ(target, "/dev/null") << fd;
    } else {
      EXPECT_TRUE(target.starts_with("socket:") || target.starts_with("anon_inode:") ||
                  target.starts_with("pipe:") || target.starts_with("/"))
          << fd << " " << target;
    }
  }
  EXPECT_TRUE(wait_until(kComeUpLimit, [&] {
    const Json windows = ok_data({"list-windows"});
    return windows.is_array() && !windows.empty() &&
           windows[0].value("title", "") == "Launched Window" &&
           windows[0].value("is_focused", false);
  })) << "the launched window was not brought to the front";

  // A launch whose process hands the window to another one is still known by its startup id.
  write_file(applications / "nrv-forked-probe.desktop",
             std::string("[Desktop Entry]\nType=Application\nName=Forked Probe\nExec=sh -c \"") +
                 NRV_DESKTOP_TEST_WINDOW + " --title ForkedWindow & wait\"\n");
  LaunchedApp forked;
  const Json forked_data = ok_data({"--headed", "launch", "nrv-forked-probe", "--activate"});
  forked.pid = forked_data.value("pid", -1);
  EXPECT_GT(forked.pid, 0) << forked_data;
  EXPECT_EQ(forked_data.value("/window/title"_json_pointer, ""), "ForkedWindow") << forked_data;

  // A window that does not come in time: ok, with the process and no window.
  LaunchedApp slow;
  const HelperRun waited = run({"--headed", "launch", "Slow Probe", "--activate"},
                               {{"NRV_AGENT_DESKTOP_LAUNCH_WAIT_MS", "200"}});
  EXPECT_EQ(waited.envelope.value("ok", false), true) << waited.stdout_text;
  slow.pid = waited.envelope.value("/data/pid"_json_pointer, -1);
  EXPECT_GT(slow.pid, 0);
  EXPECT_FALSE(waited.envelope.at("data").contains("window"));

  const HelperRun missing = run({"--headed", "launch", "No Such App", "--activate"});
  EXPECT_EQ(missing.envelope.value("/error/code"_json_pointer, ""), "APP_NOT_FOUND");
  EXPECT_NE(missing.stdout_text.find("No Such App"), std::string::npos);
}

}  // namespace
}  // namespace nrv::test
