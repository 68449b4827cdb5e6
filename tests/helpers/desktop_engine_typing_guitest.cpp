// The agent-desktop engine's type_text without an element, run with our real helper on a
// desktop of the test's own managed by openbox: into a terminal, which has no element tree and
// takes no paste key, the text arrives as keys and the person's clipboard is never touched.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async_run.hpp"
#include "engine_reads.hpp"
#include "nrv/computer/agent_desktop.hpp"
#include "nrv/test/temp_dir.hpp"
#include "nrv/test/wait.hpp"
#include "private_desktop.hpp"

namespace nrv::test {
namespace {

TEST(DesktopEngineTyping, TextWithoutAnElementIsTypedIntoATerminalAndTheClipboardIsLeftAlone) {
  PrivateDesktop desktop(PrivateDesktop::Options{.window_manager = true});
  ASSERT_TRUE(desktop.ready()) << desktop.failure();
  const auto environment = engine_environment(desktop);
  const HelperRun own = desktop.helper({"clipboard-set", "--stdin"}, {}, {}, "the person's words");
  ASSERT_EQ(own.envelope.value("ok", false), true) << own.stdout_text;

  // The terminal's shell writes the line it reads to a file.
  const auto line = desktop.home() / "line.txt";
  auto terminal = desktop.start_app({"xterm", "-T", "Typing Terminal", "-e", "sh", "-c",
                                     "read line; printf '%s' \"$line\" > \"$0\"", line.string()});
  ASSERT_TRUE(desktop.wait_for_window("Typing Terminal").has_value());

  boost::asio::io_context io;
  auto engine = std::make_shared<AgentDesktopEngine>(NRV_AGENT_DESKTOP, Platform::Linux);
  ASSERT_TRUE(run_until_done(io, engine->start_engine()).has_value());
  const EngineResult typed = run_until_done(
      io, engine->call_tool("type_text",
                            {{"text", "typed into the terminal\n"}, {"pid", terminal->pid()}}, {}));
  ASSERT_TRUE(typed.has_value()) << typed.error();
  EXPECT_EQ(typed->text, "Typed.");
  EXPECT_FALSE(typed->is_error);
  EXPECT_TRUE(wait_until(kComeUpLimit, [&] {
    return std::filesystem::exists(line) && read_file(line) == "typed into the terminal";
  })) << (std::filesystem::exists(line) ? read_file(line) : "no line");

  const HelperRun after = desktop.helper({"clipboard-get"});
  EXPECT_EQ(after.envelope.value("/data/text"_json_pointer, ""), "the person's words")
      << after.stdout_text;
  run_until_done(io, engine->stop_engine());
  desktop.helper({"clipboard-clear"});
}

// The engine's largest text goes in whole within the call's limit, at the pace GTK takes keys
// through its accessibility bridge (lines, as a long text is written).
TEST(DesktopEngineTyping, TheLargestTextIsTypedWholeWithinTheCallsLimit) {
  PrivateDesktop desktop(PrivateDesktop::Options{.window_manager = true});
  ASSERT_TRUE(desktop.ready()) << desktop.failure();
  const auto environment = engine_environment(desktop);
  auto window = desktop.start({NRV_DESKTOP_TEST_WINDOW, "--title", "Long Notes", "--notes"});
  const auto shown = desktop.wait_for_window("Long Notes");
  ASSERT_TRUE(shown.has_value());
  const std::int64_t window_id = std::stoll(shown->value("id", "w-0").substr(2));

  boost::asio::io_context io;
  auto engine = std::make_shared<AgentDesktopEngine>(NRV_AGENT_DESKTOP, Platform::Linux);
  ASSERT_TRUE(run_until_done(io, engine->start_engine()).has_value());
  const EngineResult read = read_window(io, *engine, window_id);
  ASSERT_TRUE(read.has_value() && read->structured) << (read ? read->text : read.error());
  Json token;
  for (const Json& element : read->structured->value("elements", Json::array())) {
    if (element.value("label", "") == "Notes" && element.value("role", "") == "textbox") {
      token = element["element_token"];
    }
  }
  ASSERT_TRUE(token.is_string()) << read->structured->dump();

  std::string text;
  for (std::size_t i = 0; text.size() < 9'500; ++i) {
    text += (i % 60 == 59 || text.size() == 9'499) ? '\n' : static_cast<char>('a' + i % 26);
  }
  const EngineResult typed = run_until_done(
      io, engine->call_tool("type_text", {{"element_token", token}, {"text", text}}, {}));
  ASSERT_TRUE(typed.has_value()) << typed.error();
  EXPECT_EQ(typed->text, "Typed.");
  // A read shows only the start of a long value: the whole text is copied out instead.
  const std::string id = shown->value("id", "");
  desktop.helper({"press", "ctrl+a", "--force", "--window-id", id});
  desktop.helper({"press", "ctrl+c", "--force", "--window-id", id});
  std::string copied;
  wait_until(kComeUpLimit, [&] {
    copied = desktop.helper({"clipboard-get"}).envelope.value("/data/text"_json_pointer, "");
    return copied.size() >= text.size();
  });
  EXPECT_TRUE(copied == text) << copied.size() << " bytes of " << text.size();
  run_until_done(io, engine->stop_engine());
  desktop.helper({"clipboard-clear"});
}

}  // namespace
}  // namespace nrv::test
