// The states of controls through the agent-desktop engine, with our real helper against real
// dialogs on a desktop of the test's own managed by openbox, one GTK (yad) and one Qt (kdialog):
// a read says whether a check box is checked and which row of a list is selected, and a click
// says what it changed.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async_run.hpp"
#include "engine_reads.hpp"
#include "nrv/computer/agent_desktop.hpp"
#include "nrv/test/wait.hpp"
#include "private_desktop.hpp"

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

}  // namespace
}  // namespace nrv::test
