// LibreOffice Calc through the whole road: steps posted by the fake web API server reach the
// relay, which runs them with the agent-desktop engine and our real helper on a desktop of the
// test's own managed by openbox. A CSV is opened into the running Calc by run_command, then round
// after round a formula that names other cells is typed by an empty cell's token and Return is
// pressed: each lands, and Calc lives through every read and focus probe the steps bring.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calc_status.hpp"
#include "command_road_fixture.hpp"
#include "nrv/computer/agent_desktop.hpp"
#include "nrv/test/wait.hpp"
#include "private_desktop.hpp"

namespace nrv::test {
namespace {

constexpr int kRounds = 3;

// The cells of a posted read by their labels ("B2").
std::map<std::string, Json> cells_posted(const Json& read) {
  std::map<std::string, Json> cells;
  for (const Json& element :
       read.value("/result/structured/elements"_json_pointer, Json::array())) {
    if (element.value("role", "") == "cell") {
      cells[element.value("label", "")] = element;
    }
  }
  return cells;
}

// A shell word: the command line run_command is given.
std::string shell_word(const std::string& word) {
  std::string out = "'";
  for (const char c : word) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

class CalcThroughTheRelay : public CommandRoadTest {
 protected:
  void TearDown() override {
    // The relay ends (and with it every helper run) before the environment goes back.
    end_relay();
    while (!environment_.empty()) {
      environment_.pop_back();
    }
  }

  // Starts the relay with the engine running our real helper; every poll is held until a step
  // is posted.
  void start() {
    server_.set_fallback("poll", Answer::json(200, Json::object()).hold());
    auto engine = std::make_shared<AgentDesktopEngine>(NRV_AGENT_DESKTOP, Platform::Linux);
    relay_ = start_relay(io_executor(), config(), host_, engine, {}, road_timings());
  }

  // Posts one more step once the earlier ones are answered.
  void post(const std::string& tool, Json args) {
    ++posted_;
    Json made = command(tool, std::move(args));
    const std::string number = std::to_string(posted_);
    made["id"] =
        "cmd-" + std::string(4 - std::min<std::size_t>(number.size(), 4), '0') + number + "-step";
    server_.script("poll", Answer::json(200, poll_with(std::move(made))));
    server_.release("poll");
  }

  // The last posted step's result, once it came.
  Json last_result() {
    EXPECT_TRUE(server_.wait_for_requests("result", posted_, kFirstStartLimit))
        << "no result " << posted_;
    auto results = server_.requests("result");
    return results.size() >= posted_ ? results[posted_ - 1].json() : Json();
  }

  Json step(const std::string& tool, Json args) {
    post(tool, std::move(args));
    return last_result();
  }

  Json read_window(std::int64_t window_id) {
    return step("get_window_state", {{"window_id", window_id}, {"include_screenshot", false}});
  }

  std::size_t posted_ = 0;
  std::vector<std::unique_ptr<ScopedEnv>> environment_;
};

TEST_F(CalcThroughTheRelay, FormulasWithReferencesTypedByTokenAndEndedWithReturnLand) {
  if (!std::filesystem::exists("/usr/bin/soffice")) {
    GTEST_SKIP() << "LibreOffice is not installed";
  }
  PrivateDesktop desktop(PrivateDesktop::Options{.window_manager = true});
  ASSERT_TRUE(desktop.ready()) << desktop.failure();
  // The engine's helpers and run_command's shell inherit this process's environment, as they
  // inherit the program's on a person's desktop: here it is the private desktop's.
  environment_ = engine_environment(desktop);
  std::string csv = "Item,Amount\n";
  for (int row = 2; row <= 21; ++row) {
    csv += "item" + std::to_string(row) + "," + std::to_string(row * 10) + "\n";
  }
  const auto sheet = desktop.home() / "amounts.csv";
  write_file(sheet, csv);
  WriterStart started = writer_start(desktop.home());
  started.arguments.at(1) = "--calc";
  const SocketRemoval leaves(started.socket);
  auto calc = desktop.start_app(started.arguments, started.environment);
  ASSERT_FALSE(window_titled(desktop, "LibreOffice Calc", kFirstStartLimit).empty())
      << how_calc_is(*calc, desktop);

  start();
  // The file is handed to the running Calc, as a person's command line opens it there.
  std::string open = "TMPDIR=" + shell_word(started.environment.at(0).second);
  for (const std::string& word : started.arguments) {
    open += " " + shell_word(word);
  }
  open += " " + shell_word(sheet.string());
  post("run_command", {{"command", open}});
  // The CSV's import asks how to read the file first (the command ends once it is answered):
  // its defaults read it right.
  const std::string import = window_titled(desktop, "Text Import", kFirstStartLimit);
  ASSERT_FALSE(import.empty()) << how_calc_is(*calc, desktop);
  desktop.helper({"press", "return", "--force", "--window-id", import});
  const Json opened = last_result();
  ASSERT_EQ(opened["ok"], true) << opened;
  const std::string id = window_titled(desktop, "amounts.csv - LibreOffice Calc");
  ASSERT_FALSE(id.empty()) << how_calc_is(*calc, desktop);
  const std::int64_t window_id = std::stoll(id.substr(2));

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string cell = "C" + std::to_string(round + 2);
    const int last_row = round + 3;
    std::map<std::string, Json> cells;
    Json read;
    ASSERT_TRUE(nrv::test::wait_until(kComeUpLimit,
                                      [&] {
                                        read = read_window(window_id);
                                        cells = cells_posted(read);
                                        return cells.contains(cell);
                                      }))
        << read.dump().substr(0, 4'000) << "\n"
        << how_calc_is(*calc, desktop);

    const Json typed = step("type_text", {{"element_token", cells.at(cell).at("element_token")},
                                          {"text", "=SUM(B2:B" + std::to_string(last_row) + ")"}});
    EXPECT_EQ(typed["ok"], true) << typed << "\n" << how_calc_is(*calc, desktop);
    const Json pressed = step("press_key", {{"key", "Return"}});
    EXPECT_EQ(pressed["ok"], true) << pressed << "\n" << how_calc_is(*calc, desktop);

    int sum = 0;
    for (int row = 2; row <= last_row; ++row) {
      sum += row * 10;
    }
    EXPECT_TRUE(nrv::test::wait_until(kComeUpLimit,
                                      [&] {
                                        cells = cells_posted(read_window(window_id));
                                        return cells.contains(cell) &&
                                               cells.at(cell).value("value", Json()) ==
                                                   std::to_string(sum);
                                      }))
        << (cells.contains(cell) ? cells.at(cell).dump() : "no " + cell) << "\n"
        << how_calc_is(*calc, desktop);
    ASSERT_FALSE(calc->wait_status(std::chrono::milliseconds(0)).has_value())
        << how_calc_is(*calc, desktop);
  }
}

}  // namespace
}  // namespace nrv::test
