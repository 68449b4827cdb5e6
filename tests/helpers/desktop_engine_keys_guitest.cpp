// The agent-desktop engine's keys, run with our real helper against a real editor on a desktop of
// the test's own managed by openbox: the navigation and keypad keys act as they do for a person,
// so what is typed next lands where they took the caret.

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

TEST(DesktopEngineKeys, EndAndHomeTakeTheCaretWhereAPersonsKeysWouldInGedit) {
  PrivateDesktop desktop(PrivateDesktop::Options{.window_manager = true});
  ASSERT_TRUE(desktop.ready()) << desktop.failure();
  const auto environment = engine_environment(desktop);
  std::string lines;
  for (int line = 1; line <= 30; ++line) {
    lines += "line " + std::to_string(line) + "\n";
  }
  const auto file = desktop.home() / "thirty.txt";
  write_file(file, lines);
  auto gedit = desktop.start_app({"gedit", file.string()}, {{"GSETTINGS_BACKEND", "memory"}});
  const std::string id = window_titled(desktop, "thirty.txt");
  ASSERT_FALSE(id.empty()) << "gedit never showed";
  const std::int64_t window_id = std::stoll(id.substr(2));

  boost::asio::io_context io;
  auto engine = std::make_shared<AgentDesktopEngine>(NRV_AGENT_DESKTOP, Platform::Linux);
  ASSERT_TRUE(run_until_done(io, engine->start_engine()).has_value());
  const auto read = [&] { return read_window(io, *engine, window_id); };
  const auto call = [&](const std::string& tool, Json arguments) {
    const EngineResult result =
        run_until_done(io, engine->call_tool(tool, std::move(arguments), {}));
    EXPECT_TRUE(result.has_value()) << result.error();
    if (result) {
      EXPECT_FALSE(result->is_error) << tool << ": " << result->text;
    }
  };
  // The document, with its text, focused and its caret at its start as the file opened.
  Json document;
  ASSERT_TRUE(wait_until(kComeUpLimit, [&] {
    document = element_of(read(), "textbox");
    return document.is_object() && document.value("value", "").starts_with("line 1\n");
  })) << document.dump();
  const std::string token = document.value("element_token", "");

  call("hotkey", {{"keys", {"ctrl", "End"}}, {"pid", gedit->pid()}});
  call("type_text", {{"element_token", token}, {"text", "TAIL"}});
  std::string value;
  EXPECT_TRUE(wait_until(kComeUpLimit, [&] {
    value = element_of(read(), "textbox").value("value", "");
    return value.ends_with("line 30TAIL");
  })) << value;
  EXPECT_TRUE(value.starts_with("line 1\nline 2\n")) << value;

  call("press_key", {{"key", "Home"}, {"pid", gedit->pid()}});
  call("type_text", {{"element_token", element_of(read(), "textbox").value("element_token", "")},
                     {"text", "HEAD-"}});
  EXPECT_TRUE(wait_until(kComeUpLimit, [&] {
    value = element_of(read(), "textbox").value("value", "");
    return value.ends_with("\nline 29\nHEAD-line 30TAIL");
  })) << value;

  // The keypad's keys are the person's keypad.
  call("press_key", {{"key", "kp_add"}, {"pid", gedit->pid()}});
  EXPECT_TRUE(wait_until(kComeUpLimit, [&] {
    value = element_of(read(), "textbox").value("value", "");
    return value.ends_with("\nHEAD-+line 30TAIL");
  })) << value;
  run_until_done(io, engine->stop_engine());
}

}  // namespace
}  // namespace nrv::test
