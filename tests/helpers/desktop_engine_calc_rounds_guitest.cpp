// Formulas that name other cells, typed by an empty cell's token into a sheet of a CSV file and
// ended with Return, round after round, as an assistant fills a sheet: each lands, and
// LibreOffice Calc lives through every read and focus probe that the steps bring. The approval
// guard is told each typing step goes into the cell it names. The agent-desktop engine runs our
// real helper on a desktop of the test's own managed by openbox.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "async_run.hpp"
#include "calc_status.hpp"
#include "engine_reads.hpp"
#include "nrv/computer/agent_desktop.hpp"
#include "nrv/computer/element_registry.hpp"
#include "nrv/computer/guard.hpp"
#include "nrv/computer/step_description.hpp"
#include "nrv/test/wait.hpp"
#include "private_desktop.hpp"

namespace nrv::test {
namespace {

constexpr int kRounds = 10;

TEST(DesktopEngineCalcRounds, FormulasWithReferencesTypedByTokenLandRoundAfterRound) {
  if (!std::filesystem::exists("/usr/bin/soffice")) {
    GTEST_SKIP() << "LibreOffice is not installed";
  }
  PrivateDesktop desktop(PrivateDesktop::Options{.window_manager = true});
  ASSERT_TRUE(desktop.ready()) << desktop.failure();
  const auto environment = engine_environment(desktop);
  std::string csv = "Item,Amount\n";
  for (int row = 2; row <= 21; ++row) {
    csv += "item" + std::to_string(row) + "," + std::to_string(row * 10) + "\n";
  }
  const auto sheet = desktop.home() / "amounts.csv";
  write_file(sheet, csv);
  WriterStart started = writer_start(desktop.home(), sheet.string());
  started.arguments.at(1) = "--calc";
  const SocketRemoval leaves(started.socket);
  auto calc = desktop.start_app(started.arguments, started.environment);
  // The CSV's import asks how to read the file first: its defaults read it right.
  const std::string import = window_titled(desktop, "Text Import", kFirstStartLimit);
  ASSERT_FALSE(import.empty()) << how_calc_is(*calc, desktop);
  desktop.helper({"press", "return", "--force", "--window-id", import});
  const std::string id = window_titled(desktop, "amounts.csv - LibreOffice Calc");
  ASSERT_FALSE(id.empty()) << how_calc_is(*calc, desktop);
  const std::int64_t window_id = std::stoll(id.substr(2));

  boost::asio::io_context io;
  auto engine = std::make_shared<AgentDesktopEngine>(NRV_AGENT_DESKTOP, Platform::Linux);
  ASSERT_TRUE(run_until_done(io, engine->start_engine()).has_value());
  EngineResult read;
  std::map<std::string, Json> cells;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string cell = "C" + std::to_string(round + 2);
    const int last_row = round + 3;
    ASSERT_TRUE(wait_until(kComeUpLimit,
                           [&] {
                             read = read_window(io, *engine, window_id);
                             cells = cells_read(read);
                             return cells.contains(cell);
                           }))
        << (read ? read->text : read.error()) << "\n"
        << how_calc_is(*calc, desktop);

    const Json arguments{{"element_token", cells.at(cell).at("element_token")},
                         {"text", "=SUM(B2:B" + std::to_string(last_row) + ")"}};
    // The guard's view of each step, as the executor asks for it before the step runs: the
    // read's elements are known to it, and Return is judged by the focused control, which the
    // engine probes while the cell is being edited.
    ElementRegistry elements;
    remember_window_elements(elements, *read);
    CancellationToken deadline;
    const std::optional<StepDescription> step = run_until_done(
        io, describe_desktop_step(*engine, elements, TypeTextArgs{arguments}, deadline));
    ASSERT_TRUE(step.has_value());
    EXPECT_TRUE(step->element_known);
    EXPECT_EQ(step->role.value_or("<none>"), "cell");

    const EngineResult typed = run_until_done(io, engine->call_tool("type_text", arguments, {}));
    ASSERT_TRUE(typed.has_value()) << typed.error();
    EXPECT_EQ(typed->text, "Typed.") << how_calc_is(*calc, desktop);
    const Json enter{{"key", "Return"}};
    const std::optional<StepDescription> press =
        run_until_done(io, describe_desktop_step(*engine, elements, PressKeyArgs{enter}, deadline));
    ASSERT_TRUE(press.has_value());
    const EngineResult pressed = run_until_done(io, engine->call_tool("press_key", enter, {}));
    ASSERT_TRUE(pressed.has_value()) << pressed.error();
    EXPECT_FALSE(pressed->is_error) << pressed->text << "\n" << how_calc_is(*calc, desktop);

    int sum = 0;
    for (int row = 2; row <= last_row; ++row) {
      sum += row * 10;
    }
    EXPECT_TRUE(wait_until(kComeUpLimit,
                           [&] {
                             cells = cells_read(read_window(io, *engine, window_id));
                             return cells.contains(cell) &&
                                    cells.at(cell).value("value", Json()) == std::to_string(sum);
                           }))
        << (cells.contains(cell) ? cells.at(cell).dump() : "no " + cell) << "\n"
        << how_calc_is(*calc, desktop);
    ASSERT_FALSE(calc->wait_status(std::chrono::milliseconds(0)).has_value())
        << how_calc_is(*calc, desktop);
  }
  run_until_done(io, engine->stop_engine());
}

}  // namespace
}  // namespace nrv::test
