#pragma once

// What the agent-desktop engine's tests against the stand-in helper share: a private folder with
// the script the stand-in answers from and the record of its runs, and the runtime that drives a
// real engine through its tools.

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async_run.hpp"
#include "nrv/computer/agent_desktop.hpp"
#include "nrv/test/temp_dir.hpp"

namespace nrv::test {

class DesktopStandInTest : public ::testing::Test {
 protected:
  // The stand-in answers from the desktop model; `commands` override single command words.
  void write_script(Json commands, Json desktop) {
    Json document{{"log", log_path_.string()},
                  {"commands", std::move(commands)},
                  {"desktop", std::move(desktop)}};
    write_file(script_path_, document.dump());
  }

  std::shared_ptr<AgentDesktopEngine> started(Platform platform = Platform::Linux,
                                              AgentDesktopTimings timings = {}) {
    auto engine = std::make_shared<AgentDesktopEngine>(
        std::filesystem::path(NRV_FAKE_AGENT_DESKTOP), platform, timings);
    run_until_done(io_, engine->start_engine());
    return engine;
  }

  EngineOutcome call(ComputerEngine& engine, std::string tool, Json arguments,
                     CancellationToken cancel = {}) {
    EngineResult result =
        run_until_done(io_, engine.call_tool(std::move(tool), std::move(arguments), cancel));
    EXPECT_TRUE(result.has_value()) << result.error();
    return result.value_or(EngineOutcome{});
  }

  // The stand-in's record of its runs since the last look, one entry a run, in order.
  std::vector<Json> take_runs() {
    std::vector<Json> runs;
    if (!std::filesystem::exists(log_path_)) {
      return runs;
    }
    std::istringstream lines(read_file(log_path_));
    for (std::string line; std::getline(lines, line);) {
      runs.push_back(Json::parse(line));
    }
    std::filesystem::remove(log_path_);
    return runs;
  }

  // The argument lists of those runs.
  std::vector<std::vector<std::string>> take_commands() {
    std::vector<std::vector<std::string>> commands;
    for (const Json& run : take_runs()) {
      commands.push_back(run.at("args").get<std::vector<std::string>>());
    }
    return commands;
  }

  TempDir dir_;
  std::filesystem::path script_path_ = dir_ / "script.json";
  std::filesystem::path log_path_ = dir_ / "log.jsonl";
  ScopedEnv script_env_{"NRV_FAKE_AGENT_DESKTOP_SCRIPT", script_path_.c_str()};
  boost::asio::io_context io_;
};

}  // namespace nrv::test
