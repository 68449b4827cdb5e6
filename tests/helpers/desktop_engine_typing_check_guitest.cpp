// What the agent-desktop engine says of typing that landed with more than was sent, with our real
// helper against Geany on a desktop of the test's own managed by openbox: its auto-indent adds
// tabs to the lines typed, and the answer says the field now differs from the text sent. Typing
// into a Firefox field is judged once Firefox has reported what landed. Typing into a terminal,
// which shows no field, is refused with what works there.

#include <chrono>
#include <memory>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "async_run.hpp"
#include "engine_reads.hpp"
#include "nrv/computer/agent_desktop.hpp"
#include "nrv/computer/element_registry.hpp"
#include "nrv/computer/guard.hpp"
#include "nrv/computer/step_description.hpp"
#include "nrv/test/wait.hpp"
#include "private_desktop.hpp"

namespace nrv::test {
namespace {

TEST(DesktopEngineTypingCheck, TextAnEditorIndentedOfItsOwnIsSaidToDifferFromTheTextSent) {
  PrivateDesktop desktop(PrivateDesktop::Options{.window_manager = true});
  ASSERT_TRUE(desktop.ready()) << desktop.failure();
  const auto environment = engine_environment(desktop);
  const auto file = desktop.home() / "indent.txt";
  write_file(file, "");
  auto geany = desktop.start_app(
      {"geany", "--new-instance", "--config", (desktop.home() / "geany").string(), file.string()});
  const std::string id = window_titled(desktop, "indent.txt");
  ASSERT_FALSE(id.empty()) << "Geany never showed";
  const std::int64_t window_id = std::stoll(id.substr(2));

  boost::asio::io_context io;
  auto engine = std::make_shared<AgentDesktopEngine>(NRV_AGENT_DESKTOP, Platform::Linux);
  ASSERT_TRUE(run_until_done(io, engine->start_engine()).has_value());
  const auto read = [&] { return read_window(io, *engine, window_id); };
  Json document;
  ASSERT_TRUE(wait_until(kComeUpLimit, [&] {
    document = element_of(read(), "textbox");
    return document.is_object();
  })) << (read() ? read()->text : "no read");

  const EngineResult typed = run_until_done(
      io, engine->call_tool(
              "type_text",
              {{"element_token", document.at("element_token")}, {"text", "steps:\n\tfirst\nlast"}},
              {}));
  ASSERT_TRUE(typed.has_value()) << typed.error();
  EXPECT_FALSE(typed->is_error) << typed->text;
  EXPECT_EQ(typed->text,
            "Typed. The field now differs from the text sent: the app added text of its own (such "
            "as an indent). Read the field to see what it holds.");
  std::string value;
  EXPECT_TRUE(wait_until(kComeUpLimit, [&] {
    value = element_of(read(), "textbox").value("value", "");
    return value == "steps:\n\tfirst\n\tlast";
  })) << value;
  run_until_done(io, engine->stop_engine());
}

// Firefox reports a field's new value a while after the keys that made it: the check of what
// landed waits for the field to settle, and "-x" typed after "bob" is answered as typed.
TEST(DesktopEngineTypingCheck, TextTypedIntoAFirefoxFieldIsJudgedOnceFirefoxHasReportedIt) {
  PrivateDesktop desktop(PrivateDesktop::Options{.window_manager = true});
  ASSERT_TRUE(desktop.ready()) << desktop.failure();
  const auto environment = engine_environment(desktop);
  const auto page = desktop.home() / "user.html";
  write_file(page,
             "<!doctype html><title>User name is bob</title>"
             "<label>User name <input id=\"user\" value=\"bob\"></label>"
             "<script>const user = document.getElementById('user');"
             "user.addEventListener('input', () => { document.title = 'User name is ' + "
             "user.value; });</script>");
  auto firefox =
      desktop.start_app({"firefox-esr", "--no-remote", "--new-instance", "-profile",
                         firefox_profile(desktop.home()).string(), "file://" + page.string()},
                        {{"GNOME_ACCESSIBILITY", "1"}});
  const std::string id = window_titled(desktop, "User name is bob", kFirstStartLimit);
  ASSERT_FALSE(id.empty()) << "Firefox never showed the page";
  const std::int64_t window_id = std::stoll(id.substr(2));

  boost::asio::io_context io;
  auto engine = std::make_shared<AgentDesktopEngine>(NRV_AGENT_DESKTOP, Platform::Linux);
  ASSERT_TRUE(run_until_done(io, engine->start_engine()).has_value());
  const auto field = [&] {
    const EngineResult read = read_window(io, *engine, window_id);
    if (read && read->structured) {
      for (const Json& element : read->structured->value("elements", Json::array())) {
        if (element.value("role", "") == "textbox" && element.value("label", "") == "User name" &&
            element.contains("element_token")) {
          return element;
        }
      }
    }
    return Json(nullptr);
  };
  Json user;
  ASSERT_TRUE(wait_until(kFirstStartLimit, [&] {
    user = field();
    return user.is_object() && user.value("value", Json()) == "bob";
  })) << user.dump();

  const EngineResult typed = run_until_done(
      io, engine->call_tool("type_text",
                            {{"element_token", user.at("element_token")}, {"text", "-x"}}, {}));
  ASSERT_TRUE(typed.has_value()) << typed.error();
  EXPECT_FALSE(typed->is_error) << typed->text;
  // The field held "bob" before: the answer names all it holds now.
  EXPECT_EQ(typed->text, "Typed. The field now holds \"bob-x\", not only the text typed.");
  EXPECT_FALSE(window_titled(desktop, "User name is bob-x").empty());
  run_until_done(io, engine->stop_engine());
}

TEST(DesktopEngineTypingCheck, TypingIntoATerminalWithNoFieldIsRefusedNamingRunCommand) {
  PrivateDesktop desktop(PrivateDesktop::Options{.window_manager = true});
  ASSERT_TRUE(desktop.ready()) << desktop.failure();
  const auto environment = engine_environment(desktop);
  auto terminal = desktop.start_app({"xterm", "-T", "Plain Terminal"});
  ASSERT_TRUE(desktop.wait_for_window("Plain Terminal").has_value());

  boost::asio::io_context io;
  auto engine = std::make_shared<AgentDesktopEngine>(NRV_AGENT_DESKTOP, Platform::Linux);
  ASSERT_TRUE(run_until_done(io, engine->start_engine()).has_value());
  // The guard's view of the step, as the executor asks for it before the step runs.
  ElementRegistry elements;
  CancellationToken deadline;
  const std::optional<StepDescription> step = run_until_done(
      io, describe_desktop_step(*engine, elements, TypeTextArgs{Json{{"text", "ls\n"}}}, deadline));
  ASSERT_TRUE(step.has_value());
  EXPECT_FALSE(step->element_known);
  const GuardDecision decision = classify_step(*step, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<GuardRefuse>(decision));
  const std::string& text = std::get<GuardRefuse>(decision).text;
  EXPECT_EQ(text, kTerminalTypingTargetRefusal);
  EXPECT_NE(text.find("run_command"), std::string::npos);
  EXPECT_EQ(text.find("press_key"), std::string::npos);
  run_until_done(io, engine->stop_engine());
}

}  // namespace
}  // namespace nrv::test
