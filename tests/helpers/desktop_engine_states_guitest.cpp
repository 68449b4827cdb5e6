// The states of controls through the agent-desktop engine, with our real helper against real
// dialogs on a desktop of the test's own managed by openbox, one GTK (yad) and one Qt (kdialog):
// a read says whether a check box is checked and which row of a list is selected, and a click
// says what it changed, or that its window closed (also when the window manager is slow to let
// the click through).

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

#include <gtest/gtest.h>

#include "async_run.hpp"
#include "engine_reads.hpp"
#include "nrv/computer/agent_desktop.hpp"
#include "nrv/test/wait.hpp"
#include "private_desktop.hpp"

// Last: Xlib's macros (None, Bool) would clash with the test framework's names.
#include <X11/Xlib.h>

namespace nrv::test {
namespace {

struct StatesCase {
  std::string label;
  bool qt = false;
  std::vector<std::string> program;
  std::string title;
  // The control clicked: its role and label, its line before and after, and the click's answer.
  std::string role;
  std::string name;
  std::string line_before;
  std::string line_after;
  std::string clicked;
  Json states_after;
};

void PrintTo(const StatesCase& c, std::ostream* out) { *out << c.label; }

class DesktopEngineStates : public ::testing::TestWithParam<StatesCase> {};

// The element of a read with this role and label, or null.
Json element_of(const EngineResult& read, const std::string& role, const std::string& label) {
  if (read && read->structured) {
    for (const Json& element : read->structured->value("elements", Json::array())) {
      if (element.value("role", "") == role && element.value("label", "") == label) {
        return element;
      }
    }
  }
  return Json(nullptr);
}

// The read's line of an element token, from the role on.
std::string line_of(const EngineResult& read, const std::string& token) {
  if (!read) {
    return {};
  }
  const std::string& text = read->text;
  const std::size_t at = text.find("[" + token + "]");
  if (at == std::string::npos) {
    return {};
  }
  const std::size_t start = text.rfind("- ", at) + 2;
  const std::size_t end = text.find('\n', at);
  std::string line = text.substr(start, end == std::string::npos ? end : end - start);
  // The token changes from read to read.
  line.replace(line.find("[" + token + "]"), token.size() + 2, "[token]");
  return line;
}

TEST_P(DesktopEngineStates, AReadSaysTheStateAndAClickSaysWhatItChanged) {
  const StatesCase& c = GetParam();
  PrivateDesktop desktop(PrivateDesktop::Options{.window_manager = true});
  ASSERT_TRUE(desktop.ready()) << desktop.failure();
  if (c.qt) {
    ASSERT_TRUE(desktop.publish_accessibility_bus());
  }
  const auto environment = engine_environment(desktop);
  auto dialog = desktop.start_app(c.program, {{"GSETTINGS_BACKEND", "memory"}});
  const std::string id = window_titled(desktop, c.title);
  ASSERT_FALSE(id.empty()) << c.title << " never showed";
  const std::int64_t window_id = std::stoll(id.substr(2));

  boost::asio::io_context io;
  auto engine = std::make_shared<AgentDesktopEngine>(NRV_AGENT_DESKTOP, Platform::Linux);
  ASSERT_TRUE(run_until_done(io, engine->start_engine()).has_value());
  const auto read = [&] { return read_window(io, *engine, window_id); };
  EngineResult before;
  Json control;
  ASSERT_TRUE(wait_until(kComeUpLimit, [&] {
    before = read();
    control = element_of(before, c.role, c.name);
    return control.is_object();
  })) << (before ? before->text : before.error());
  EXPECT_EQ(line_of(before, control.value("element_token", "")), c.line_before) << before->text;

  const EngineResult clicked = run_until_done(
      io, engine->call_tool("click", {{"element_token", control.at("element_token")}}, {}));
  ASSERT_TRUE(clicked.has_value()) << clicked.error();
  EXPECT_EQ(clicked->text, c.clicked);

  EngineResult after;
  Json now;
  EXPECT_TRUE(wait_until(kComeUpLimit, [&] {
    after = read();
    now = element_of(after, c.role, c.name);
    return now.is_object() && now.value("states", Json::array()) == c.states_after;
  })) << now.dump();
  EXPECT_EQ(line_of(after, now.value("element_token", "")), c.line_after) << after->text;
  run_until_done(io, engine->stop_engine());
}

INSTANTIATE_TEST_SUITE_P(
    Dialogs, DesktopEngineStates,
    ::testing::Values(StatesCase{.label = "GtkCheckBox",
                                 .program = {"yad", "--title=Sign in", "--form",
                                             "--field=Remember me:CHK", "FALSE"},
                                 .title = "Sign in",
                                 .role = "checkbox",
                                 .name = "Remember me",
                                 .line_before = "checkbox \"Remember me\" [token] (not checked)",
                                 .line_after = "checkbox \"Remember me\" [token] (checked)",
                                 .clicked = "Clicked. \"Remember me\" is now checked.",
                                 .states_after = {"checked"}},
                      StatesCase{.label = "QtRadioList",
                                 .qt = true,
                                 .program = {"kdialog", "--title", "Fruit", "--radiolist",
                                             "Pick one", "a", "Apples", "on", "b", "Pears", "off"},
                                 .title = "Fruit",
                                 .role = "listitem",
                                 .name = "Pears",
                                 .line_before = "listitem \"Pears\" [token]",
                                 .line_after = "listitem \"Pears\" [token] (selected)",
                                 .clicked = "Clicked. \"Pears\" is now selected.",
                                 .states_after = {"selected"}}),
    [](const auto& test_info) { return test_info.param.label; });

// A click whose window then closes: the app ends with it (yad's OK), or goes on with its other
// window (the test window's second one).
struct ClosingCase {
  std::string label;
  std::vector<std::string> program;
  std::string title;
  std::string button;
  bool app_ends = false;
  std::string delivery_mode;  // empty: the default
  // A window manager slow to let a click through to the clicked window (it holds it frozen
  // while it focuses the window): the app answers anything sent to it before it gets the click.
  bool slow_window_manager = false;
};

// Holds every left click on the display frozen for `hold`, then lets it through to the windows
// under it, as a window manager that grabs clicks to focus windows does when it is slow.
class ClickHolder {
 public:
  ClickHolder(const std::string& display, std::chrono::milliseconds hold)
      : display_(XOpenDisplay(display.c_str())), hold_(hold) {
    if (display_ == nullptr) {
      return;
    }
    XGrabButton(display_, Button1, AnyModifier, DefaultRootWindow(display_), False, ButtonPressMask,
                GrabModeSync, GrabModeAsync, None, None);
    XSync(display_, False);
    thread_ = std::thread([this] { run(); });
  }
  ClickHolder(const ClickHolder&) = delete;
  ClickHolder& operator=(const ClickHolder&) = delete;
  ~ClickHolder() {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
    if (display_ != nullptr) {
      XCloseDisplay(display_);
    }
  }

  bool ready() const { return display_ != nullptr; }

 private:
  void run() {
    while (!stop_) {
      while (XPending(display_) > 0) {
        XEvent event{};
        XNextEvent(display_, &event);
        if (event.type == ButtonPress) {
          std::this_thread::sleep_for(hold_);
          XAllowEvents(display_, ReplayPointer, CurrentTime);
          XFlush(display_);
        }
      }
      pollfd descriptor{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&descriptor, 1, static_cast<int>(kStopPoll.count()));
    }
  }

  static constexpr std::chrono::milliseconds kStopPoll{20};
  Display* display_;
  std::chrono::milliseconds hold_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// How long the slow window manager holds a click: long beside the time an app takes to answer,
// well within the time the helper gives an app to answer.
constexpr std::chrono::milliseconds kClickHeld{1'000};

void PrintTo(const ClosingCase& c, std::ostream* out) { *out << c.label; }

class DesktopEngineClosing : public ::testing::TestWithParam<ClosingCase> {};

TEST_P(DesktopEngineClosing, AClickThatClosesItsWindowSaysSo) {
  const ClosingCase& c = GetParam();
  PrivateDesktop desktop(PrivateDesktop::Options{.window_manager = true});
  ASSERT_TRUE(desktop.ready()) << desktop.failure();
  const auto environment = engine_environment(desktop);
  auto app = desktop.start_app(c.program, {{"GSETTINGS_BACKEND", "memory"}});
  const std::string id = window_titled(desktop, c.title);
  ASSERT_FALSE(id.empty()) << c.title << " never showed";
  const std::int64_t window_id = std::stoll(id.substr(2));

  boost::asio::io_context io;
  auto engine = std::make_shared<AgentDesktopEngine>(NRV_AGENT_DESKTOP, Platform::Linux);
  ASSERT_TRUE(run_until_done(io, engine->start_engine()).has_value());
  EngineResult read;
  Json button;
  ASSERT_TRUE(wait_until(kComeUpLimit, [&] {
    read = read_window(io, *engine, window_id);
    button = element_of(read, "button", c.button);
    return button.is_object();
  })) << (read ? read->text : read.error());

  Json arguments{{"element_token", button.at("element_token")}};
  if (!c.delivery_mode.empty()) {
    arguments["delivery_mode"] = c.delivery_mode;
  }
  std::optional<ClickHolder> holder;
  if (c.slow_window_manager) {
    holder.emplace(desktop.display(), kClickHeld);
    ASSERT_TRUE(holder->ready());
  }
  const EngineResult clicked = run_until_done(io, engine->call_tool("click", arguments, {}));
  holder.reset();
  ASSERT_TRUE(clicked.has_value()) << clicked.error();
  EXPECT_FALSE(clicked->is_error) << clicked->text;
  EXPECT_EQ(clicked->text, "Clicked. Its window closed.");
  EXPECT_TRUE(wait_until(kComeUpLimit, [&] {
    const HelperRun listed = desktop.helper({"list-windows"});
    return listed.stdout_text.find("\"" + id + "\"") == std::string::npos;
  })) << "the window stayed";
  EXPECT_EQ(app->wait_status(c.app_ends ? kComeUpLimit : std::chrono::milliseconds(0)).has_value(),
            c.app_ends);
  run_until_done(io, engine->stop_engine());
}

INSTANTIATE_TEST_SUITE_P(
    Windows, DesktopEngineClosing,
    ::testing::Values(
        ClosingCase{
            .label = "YadOkEndsItsApp",
            .program = {"yad", "--title=Saved", "--text=The file was saved.", "--button=OK:0"},
            .title = "Saved",
            .button = "OK",
            .app_ends = true},
        ClosingCase{
            .label = "YadOkEndsItsAppInTheForeground",
            .program = {"yad", "--title=Saved", "--text=The file was saved.", "--button=OK:0"},
            .title = "Saved",
            .button = "OK",
            .app_ends = true,
            .delivery_mode = "foreground"},
        ClosingCase{
            .label = "YadOkWithASlowWindowManager",
            .program = {"yad", "--title=Saved", "--text=The file was saved.", "--button=OK:0"},
            .title = "Saved",
            .button = "OK",
            .app_ends = true,
            .slow_window_manager = true},
        ClosingCase{
            .label = "YadOkInTheForegroundWithASlowWindowManager",
            .program = {"yad", "--title=Saved", "--text=The file was saved.", "--button=OK:0"},
            .title = "Saved",
            .button = "OK",
            .app_ends = true,
            .delivery_mode = "foreground",
            .slow_window_manager = true},
        ClosingCase{.label = "OneOfTwoWindowsCloses",
                    .program = {NRV_DESKTOP_TEST_WINDOW, "--title", "Two Windows", "--closing"},
                    .title = "Two Windows Closing",
                    .button = "Close window"}),
    [](const auto& test_info) { return test_info.param.label; });

}  // namespace
}  // namespace nrv::test
