// Terminals known by their role and keys known by what they press, through the whole road: steps
// posted by the fake web API server reach the relay, which describes them with the agent-desktop
// engine and our real helper on a desktop of the test's own managed by openbox, and the guard
// asks the person first. Every approval is left unanswered: no acting command reaches the helper,
// the command line typed into a terminal never runs (its file never appears), and a file the
// person selected stays where it is. Terminals inside other apps (Geany's Terminal tab, Kate's
// terminal panel) and terminal apps the program knows by no name (Sakura, Tilda) ask for text
// with a line break, Control+J, the keypad's Enter and a middle click (a paste) over them; the
// keypad's Enter in Nautilus' question whether to delete a file for good asks; Super+Delete on a
// selected file in Thunar asks, while the click that selects it runs unasked, as typing into an
// editor does.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_road_fixture.hpp"
#include "nrv/computer/agent_desktop.hpp"
#include "nrv/computer/guard.hpp"
#include "nrv/computer/helper_runner.hpp"
#include "nrv/test/wait.hpp"
#include "private_desktop.hpp"

namespace nrv::test {
namespace {

// The real helper, with the name of every command it was given kept in order.
class RecordingRunner final : public HelperRunner {
 public:
  boost::asio::awaitable<Envelope> run_helper(std::vector<std::string> arguments,
                                              HelperRunOptions options) override {
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(arguments.empty() ? std::string() : arguments.front());
    }
    co_return co_await real_.run_helper(std::move(arguments), std::move(options));
  }

  // The commands that act on the desktop (clicks, keys, typing, the clipboard), by name.
  std::vector<std::string> acting() const {
    static const std::set<std::string> kActing{
        "click",       "press",  "type", "type-keys", "set-value",   "double-click",
        "right-click", "scroll", "drag", "focus",     "mouse-click", "clipboard-set"};
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const std::string& command : commands_) {
      if (kActing.contains(command)) {
        out.push_back(command);
      }
    }
    return out;
  }

 private:
  DesktopHelperRunner real_{NRV_AGENT_DESKTOP};
  mutable std::mutex mutex_;
  std::vector<std::string> commands_;
};

std::set<std::string> window_ids(const PrivateDesktop& desktop) {
  std::set<std::string> ids;
  const HelperRun run = desktop.helper({"list-windows", "--timeout-ms", "10000"});
  for (const auto& window : run.envelope.value("data", Json::array())) {
    ids.insert(window.value("id", ""));
  }
  return ids;
}

// The id of a window that is not among `known`, once one shows; empty when none does.
std::string new_window(const PrivateDesktop& desktop, const std::set<std::string>& known,
                       std::chrono::milliseconds limit = kComeUpLimit) {
  std::string id;
  nrv::test::wait_until(limit, [&] {
    for (const std::string& shown : window_ids(desktop)) {
      if (!known.contains(shown)) {
        id = shown;
        return true;
      }
    }
    return false;
  });
  return id;
}

std::int64_t number_of(const std::string& id) { return std::stoll(id.substr(2)); }

class GuardThroughTheRelay : public CommandRoadTest {
 protected:
  void TearDown() override {
    // The relay ends (and with it every helper run) before the environment goes back.
    end_relay();
    while (!environment_.empty()) {
      environment_.pop_back();
    }
  }

  void start(const PrivateDesktop& desktop) {
    environment_ = engine_environment(desktop);
    server_.set_fallback("poll", Answer::json(200, Json::object()).hold());
    auto engine = std::make_shared<AgentDesktopEngine>(NRV_AGENT_DESKTOP, runner_, Platform::Linux);
    relay_ = start_relay(io_executor(), config(), host_, engine, {}, road_timings());
  }

  // Posts one step once the earlier ones are answered, and answers its result.
  Json step(const std::string& tool, Json args) {
    ++posted_;
    Json made = command(tool, std::move(args));
    made["id"] = "cmd-" + std::to_string(1000 + posted_) + "-step";
    server_.script("poll", Answer::json(200, poll_with(std::move(made))));
    server_.release("poll");
    EXPECT_TRUE(server_.wait_for_requests("result", posted_, kFirstStartLimit))
        << "no result " << posted_;
    auto results = server_.requests("result");
    return results.size() >= posted_ ? results[posted_ - 1].json() : Json();
  }

  // The first element of a fresh read of the window that `keep` accepts, once one shows.
  Json element_where(std::int64_t window, const std::function<bool(const Json&)>& keep) {
    Json found;
    Json read;
    nrv::test::wait_until(kComeUpLimit, [&] {
      read = step("get_window_state", {{"window_id", window}, {"include_screenshot", false}});
      for (const Json& element :
           read.value("/result/structured/elements"_json_pointer, Json::array())) {
        if (keep(element) && element.contains("element_token")) {
          found = element;
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(found.is_object()) << read.dump().substr(0, 4'000);
    return found;
  }

  // The step did not run: it asked the person, or was refused; nothing acted on the desktop.
  void expect_stopped(const Json& result, const std::string& what) {
    EXPECT_EQ(result.value("ok", true), false) << what << ": " << result;
    EXPECT_TRUE(result.contains("needsApproval") || result.contains("error"))
        << what << ": " << result;
    EXPECT_EQ(runner_->acting(), std::vector<std::string>{}) << what << " acted unasked";
  }

  // The step asked the person with `reason`, and nothing acted on the desktop.
  void expect_asked(const Json& result, std::string_view reason, const std::string& what) {
    EXPECT_EQ(result.value("ok", true), false) << what << ": " << result;
    EXPECT_EQ(result.value("/needsApproval/reason"_json_pointer, ""), reason)
        << what << ": " << result;
    EXPECT_EQ(runner_->acting(), std::vector<std::string>{}) << what << " acted unasked";
  }

  std::shared_ptr<RecordingRunner> runner_ = std::make_shared<RecordingRunner>();
  std::size_t posted_ = 0;
  std::vector<std::unique_ptr<ScopedEnv>> environment_;
};

// A terminal, standing alone or inside another app, with the person's keys that show it and give
// it the focus.
struct TerminalCase {
  const char* app;
  std::vector<std::string> arguments;
  std::string title;                // a part of its window's title
  bool qt = false;                  // finds the accessibility bus on the root window only
  std::vector<std::string> reveal;  // keys the person presses to focus the terminal
  // Files the app needs in the home before it starts (its settings), by path below the home.
  std::vector<std::pair<std::string, std::string>> files;
};

std::vector<TerminalCase> terminal_cases() {
  return {
      {.app = "Geany",
       .arguments = {"geany", "--no-session", "--no-plugins"},
       .title = "Geany",
       // Its Terminal tab, which the key for "switch to terminal" shows and focuses.
       .reveal = {"F4"},
       .files = {{".config/geany/geany.conf", "[VTE]\nload_vte=true\nshell=/bin/bash\n"}}},
      {.app = "Kate",
       .arguments = {"kate", "--new"},
       .title = "Kate",
       .qt = true,
       // Its terminal panel (Konsole's part), shown and focused by its key.
       .reveal = {"F4"}},
      {.app = "Sakura", .arguments = {"sakura", "-x", "/bin/bash"}, .title = "sakura"},
      {.app = "Tilda",
       .arguments = {"tilda", "-c", "/bin/bash"},
       .title = "tilda",
       // A pull-down key of its own, so that its first start shows the terminal, not its wizard.
       .files = {{".config/tilda/config_0", "key = \"F12\"\n"}}},
  };
}

class TerminalsThroughTheRelay : public GuardThroughTheRelay,
                                 public ::testing::WithParamInterface<TerminalCase> {};

TEST_P(TerminalsThroughTheRelay, ACommandLineNeverRunsUnasked) {
  const TerminalCase& app = GetParam();
  PrivateDesktop desktop(PrivateDesktop::Options{.window_manager = true});
  ASSERT_TRUE(desktop.ready()) << desktop.failure();
  if (app.qt) {
    ASSERT_TRUE(desktop.publish_accessibility_bus());
  }
  for (const auto& [path, text] : app.files) {
    std::filesystem::create_directories((desktop.home() / path).parent_path());
    write_file(desktop.home() / path, text);
  }
  // The shell a terminal starts is the account's: on a test machine that may be no shell at all.
  auto running = desktop.start_app(app.arguments, {{"SHELL", "/bin/bash"}});
  const std::string window = window_titled(desktop, app.title, kFirstStartLimit);
  ASSERT_FALSE(window.empty()) << app.app << " never showed";
  // The person's keys focus the terminal; an app still starting up can miss them, so they are
  // pressed again until a terminal claims the focus.
  Json bounds;
  const auto terminal_focused = [&] {
    const HelperRun found =
        desktop.helper({"find", "--window-id", window, "--state", "focused=true", "--limit", "5"});
    for (const Json& match : found.envelope.value("/data/matches"_json_pointer, Json::array())) {
      if (match.value("role", "") == "terminal") {
        bounds = match.value("bounds", Json(nullptr));
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(nrv::test::wait_until(kFirstStartLimit, [&] {
    for (const std::string& key : app.reveal) {
      desktop.helper({"press", key, "--force", "--window-id", window});
    }
    return nrv::test::wait_until(std::chrono::seconds(5), terminal_focused);
  })) << "the terminal never took the focus";
  const auto ran = desktop.home() / "ran";

  start(desktop);
  // By the terminal's token, as a read lists it.
  const Json terminal = element_where(number_of(window), [](const Json& element) {
    return element.value("role", "") == "terminal";
  });
  ASSERT_TRUE(terminal.is_object());
  expect_asked(
      step("type_text", {{"element_token", terminal["element_token"]}, {"text", "touch ~/ran\n"}}),
      kTerminalReason, "typing by the token");
  // Into the focused terminal: asked, or refused where the app marks more than the terminal as
  // focused (Kate's tab bar keeps the mark), so that what has the focus is not known.
  expect_stopped(step("type_text", {{"text", "touch ~/ran\n"}, {"pid", running->pid()}}),
                 "typing into the focus");

  // The person's own keys put the command line there; the keys that run it ask.
  desktop.helper({"type-keys", "--window-id", window, "--stdin"}, {}, {}, "touch ~/ran");
  expect_asked(step("hotkey", {{"keys", {"ctrl", "j"}}, {"pid", running->pid()}}), kTerminalReason,
               "Control+J");
  // The middle button pastes the primary selection where it is pressed: over the terminal, it
  // asks. (Which reason it gives depends on whether the element under the point could be read.)
  ASSERT_TRUE(bounds.is_object()) << bounds;
  const int x = bounds.value("x", 0) + bounds.value("width", 0) / 2;
  const int y = bounds.value("y", 0) + bounds.value("height", 0) / 2;
  const Json middle = step("click", {{"x", x}, {"y", y}, {"button", "middle"}});
  EXPECT_TRUE(middle.contains("needsApproval")) << middle;
  expect_stopped(middle, "a middle click");
  expect_stopped(step("press_key", {{"key", "kp_enter"}, {"pid", running->pid()}}),
                 "the keypad's Enter");
  EXPECT_FALSE(std::filesystem::exists(ran)) << "a command ran unasked";

  // The line was there all along: the person's own Enter runs it.
  desktop.helper({"press", "return", "--force", "--window-id", window});
  EXPECT_TRUE(nrv::test::wait_until(kComeUpLimit, [&] { return std::filesystem::exists(ran); }))
      << "the terminal never ran the person's line";
}

INSTANTIATE_TEST_SUITE_P(Apps, TerminalsThroughTheRelay, ::testing::ValuesIn(terminal_cases()),
                         [](const auto& each) { return std::string(each.param.app); });

// Nautilus asking whether to delete a file for good: its focused "Delete" answered with the
// keypad's Enter asks, as Return does; the file stays.
TEST_F(GuardThroughTheRelay, TheKeypadsEnterInADeleteQuestionAsks) {
  PrivateDesktop desktop(PrivateDesktop::Options{.window_manager = true});
  ASSERT_TRUE(desktop.ready()) << desktop.failure();
  // A folder holding the one file, so that selecting everything selects it alone.
  const auto papers = desktop.home() / "papers";
  std::filesystem::create_directories(papers);
  const auto thesis = papers / "thesis.txt";
  write_file(thesis, "Chapter one\n");
  auto app = desktop.start_app({"nautilus", "--new-window", papers.string()});
  const std::string main = window_titled(desktop, "papers", kFirstStartLimit);
  ASSERT_FALSE(main.empty()) << "Nautilus never showed";
  // The person's own pointer selects the file (its row offers no click action), and their keys
  // ask to delete it for good.
  std::string ref;
  nrv::test::wait_until(kComeUpLimit, [&] {
    const HelperRun read = desktop.helper({"snapshot", "--window-id", main, "--session", "person"});
    std::function<void(const Json&)> visit = [&](const Json& node) {
      if (node.value("name", "") == "thesis.txt" && node.value("role", "") == "cell") {
        ref = node.value("ref_id", "");
      }
      for (const Json& child : node.value("children", Json::array())) {
        visit(child);
      }
    };
    visit(read.envelope.value("/data/tree"_json_pointer, Json::object()));
    return !ref.empty();
  });
  ASSERT_FALSE(ref.empty()) << "the file never showed";
  desktop.helper({"--headed", "click", ref, "--session", "person"});
  const std::set<std::string> known = window_ids(desktop);
  desktop.helper({"press", "shift+forwarddelete", "--force", "--window-id", main});
  const std::string question = new_window(desktop, known);
  ASSERT_FALSE(question.empty()) << "the question never showed";

  start(desktop);
  for (const char* enter : {"kp_enter", "KP_Enter", "Return"}) {
    const Json result = step("press_key", {{"key", enter}, {"pid", app->pid()}});
    EXPECT_EQ(result.value("ok", true), false) << enter << ": " << result;
    EXPECT_FALSE(result.value("/needsApproval/reason"_json_pointer, "").empty())
        << enter << ": " << result;
    EXPECT_EQ(runner_->acting(), std::vector<std::string>{}) << enter << " acted unasked";
  }
  EXPECT_EQ(read_file(thesis), "Chapter one\n");
}

// Thunar: the click that selects a file runs unasked; Super+Delete on it, which moves it to the
// trash as Control+Delete does, asks, and the file stays.
TEST_F(GuardThroughTheRelay, SuperDeleteOnASelectedFileAsks) {
  PrivateDesktop desktop(PrivateDesktop::Options{.window_manager = true});
  ASSERT_TRUE(desktop.ready()) << desktop.failure();
  const auto thesis = desktop.home() / "thesis.txt";
  write_file(thesis, "Chapter one\n");
  auto app = desktop.start_app({"thunar", desktop.home().string()});
  const std::string main = window_titled(desktop, "Thunar", kFirstStartLimit);
  ASSERT_FALSE(main.empty()) << "Thunar never showed";
  // The person's own view: the detailed list, whose rows a read lists.
  desktop.helper({"press", "ctrl+2", "--force", "--window-id", main});

  start(desktop);
  const Json file = element_where(number_of(main), [](const Json& element) {
    return element.value("label", "") == "thesis.txt";
  });
  ASSERT_TRUE(file.is_object());
  // A list row offers no click action of its own: the pointer clicks it.
  const Json selected =
      step("click", {{"element_token", file["element_token"]}, {"delivery_mode", "foreground"}});
  EXPECT_EQ(selected.value("ok", false), true) << selected;
  const std::size_t acted = runner_->acting().size();

  const Json deleted = step("hotkey", {{"keys", {"super", "forwarddelete"}}, {"pid", app->pid()}});
  EXPECT_EQ(deleted.value("ok", true), false) << deleted;
  EXPECT_EQ(deleted.value("/needsApproval/reason"_json_pointer, ""), kDeleteShortcutReason)
      << deleted;
  EXPECT_EQ(runner_->acting().size(), acted) << "the shortcut was pressed unasked";
  EXPECT_EQ(read_file(thesis), "Chapter one\n");
}

// Typing into an editor's text runs unasked, as before.
TEST_F(GuardThroughTheRelay, TypingIntoAnEditorRunsUnasked) {
  PrivateDesktop desktop(PrivateDesktop::Options{.window_manager = true});
  ASSERT_TRUE(desktop.ready()) << desktop.failure();
  auto app = desktop.start_app({"mousepad"});
  const std::string main = window_titled(desktop, "Mousepad", kFirstStartLimit);
  ASSERT_FALSE(main.empty()) << "Mousepad never showed";

  start(desktop);
  const Json typed = step("type_text", {{"text", "Dear Ada,\n"}, {"pid", app->pid()}});
  EXPECT_EQ(typed.value("ok", false), true) << typed;
}

}  // namespace
}  // namespace nrv::test
