// Typing into LibreOffice Calc without a token, as a person types into the cell they selected:
// the approval guard is told the step goes into the sheet's cell, a field it knows and that
// holds no secret, so the text lands; the agent-desktop engine runs our real helper on a desktop
// of the test's own managed by openbox.

#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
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

// What became of LibreOffice once its window is no longer read: whether it still runs or how it
// ended, what it wrote, and the windows the display shows instead. Its launcher passes on how the
// office process ended: a crash exits with 134 and writes "Fatal exception" and a stack, SIGTERM
// gives 255 and SIGKILL 137.
std::string what_became_of(Program& app, const PrivateDesktop& desktop) {
  std::string text = "LibreOffice ";
  if (const std::optional<int> status = app.wait_status(std::chrono::milliseconds(0))) {
    text += WIFSIGNALED(*status) ? "was ended by signal " + std::to_string(WTERMSIG(*status))
                                 : "exited with " + std::to_string(WEXITSTATUS(*status));
  } else {
    text += "still runs";
  }
  text += "; its output: " + read_file(desktop.home() / "soffice.out");
  text += "\nThe windows: " + desktop.helper({"list-windows"}).stdout_text;
  return text;
}

TEST(DesktopEngineCalc, AFormulaTypedWithoutATokenIntoTheSelectedCellLandsAndSums) {
  if (!std::filesystem::exists("/usr/bin/soffice")) {
    GTEST_SKIP() << "LibreOffice is not installed";
  }
  PrivateDesktop desktop(PrivateDesktop::Options{.window_manager = true});
  ASSERT_TRUE(desktop.ready()) << desktop.failure();
  const auto environment = engine_environment(desktop);
  const WriterStart started = calc_start(desktop.home());
  const SocketRemoval leaves(started.socket);
  auto calc = desktop.start_app(started.arguments, started.environment);
  const std::string id = window_titled(desktop, "budget.fods", kFirstStartLimit);
  ASSERT_FALSE(id.empty());
  const std::int64_t window_id = std::stoll(id.substr(2));

  boost::asio::io_context io;
  auto engine = std::make_shared<AgentDesktopEngine>(NRV_AGENT_DESKTOP, Platform::Linux);
  ASSERT_TRUE(run_until_done(io, engine->start_engine()).has_value());
  const auto read_sheet = [&] { return read_window(io, *engine, window_id); };
  EngineResult read;
  std::map<std::string, Json> cells;
  ASSERT_TRUE(wait_until(kComeUpLimit, [&] {
    read = read_sheet();
    cells = cells_read(read);
    return cells.contains("B4") && cells.contains("C2");
  })) << (read ? read->text : read.error());

  // The person's selection: a click into the sheet, then keys to the empty cell beside the rent.
  // Once clicked, Calc's input line claims the focus beside the sheet.
  const EngineResult clicked =
      run_until_done(io, engine->call_tool("click",
                                           {{"element_token", cells.at("B3").at("element_token")},
                                            {"delivery_mode", "foreground"}},
                                           {}));
  ASSERT_TRUE(clicked.has_value()) << clicked.error();
  EXPECT_FALSE(clicked->is_error) << clicked->text;
  for (const Json& keys : {Json{"ctrl", "Home"}, Json{"right"}, Json{"right"}, Json{"down"}}) {
    const EngineResult pressed =
        run_until_done(io, engine->call_tool("hotkey", {{"keys", keys}, {"pid", calc->pid()}}, {}));
    ASSERT_TRUE(pressed.has_value()) << pressed.error();
    EXPECT_FALSE(pressed->is_error) << pressed->text;
  }

  // The guard's view of the step, as the executor asks for it before the step runs.
  const Json arguments{{"text", "=B2+B3"}};
  ElementRegistry elements;
  CancellationToken deadline;
  const std::optional<StepDescription> step = run_until_done(
      io, describe_desktop_step(*engine, elements, TypeTextArgs{arguments}, deadline));
  ASSERT_TRUE(step.has_value());
  EXPECT_TRUE(step->element_known);
  EXPECT_EQ(step->role.value_or("<none>"), "table");
  EXPECT_EQ(step->name.value_or("<none>"), "Sheet Budget");
  const GuardDecision decision = classify_step(*step, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<GuardAllow>(decision))
      << (std::holds_alternative<GuardRefuse>(decision) ? std::get<GuardRefuse>(decision).text
                                                        : std::string("asks the person"));

  Json typing = arguments;
  if (step->expected_focus) {
    typing["expected_focus"] = *step->expected_focus;
  }
  const EngineResult typed = run_until_done(io, engine->call_tool("type_text", typing, {}));
  ASSERT_TRUE(typed.has_value()) << typed.error();
  EXPECT_EQ(typed->text, "Typed.");
  const EngineResult pressed =
      run_until_done(io, engine->call_tool("press_key", {{"key", "Return"}}, {}));
  ASSERT_TRUE(pressed.has_value()) << pressed.error();
  EXPECT_FALSE(pressed->is_error) << pressed->text;
  EXPECT_TRUE(wait_until(kComeUpLimit,
                         [&] {
                           cells = cells_read(read_sheet());
                           return cells.contains("C2") &&
                                  cells.at("C2").value("value", Json()) == "1270";
                         }))
      << (cells.contains("C2") ? cells.at("C2").dump() : "no C2") << read_sheet()->text << "\n"
      << what_became_of(*calc, desktop);
  run_until_done(io, engine->stop_engine());
}

}  // namespace
}  // namespace nrv::test
