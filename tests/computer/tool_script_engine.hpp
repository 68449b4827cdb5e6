#pragma once

// A desktop engine that answers each tool from a script and records every call, for the code
// that asks the engine about the desktop (step description, executor).

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nrv/computer/engine.hpp"

namespace nrv::test {

class ToolScriptEngine final : public ComputerEngine {
 public:
  struct Call {
    std::string tool;
    Json arguments;
    CancellationToken cancel;
  };

  // The next call of `tool` answers `result`; the last answer of a tool repeats.
  void answer(const std::string& tool, EngineResult result) {
    std::lock_guard lock(mutex_);
    script_[tool].push_back(std::move(result));
  }
  // From now on every call of `tool` answers `result`.
  void set_answer(const std::string& tool, EngineResult result) {
    std::lock_guard lock(mutex_);
    script_[tool] = {std::move(result)};
  }
  // Shorthand: a successful outcome whose structured value is `structured`.
  void answer_structured(const std::string& tool, Json structured) {
    answer(tool, EngineOutcome{.text = "ok", .structured = std::move(structured)});
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> tools_called() const {
    std::vector<std::string> tools;
    for (const auto& call : calls()) {
      tools.push_back(call.tool);
    }
    return tools;
  }

  std::string_view engine_name() const override { return "agent-desktop"; }
  boost::asio::awaitable<EngineStartResult> start_engine() override {
    co_return std::string("1.0.0");
  }
  bool is_running() const override { return true; }
  boost::asio::awaitable<EngineResult> call_tool(std::string tool, Json arguments,
                                                 CancellationToken cancel) override {
    std::lock_guard lock(mutex_);
    calls_.push_back({tool, arguments, cancel});
    auto found = script_.find(tool);
    if (found == script_.end() || found->second.empty()) {
      co_return std::unexpected("The engine had no answer for " + tool + ".");
    }
    EngineResult result = found->second.front();
    if (found->second.size() > 1) {
      found->second.pop_front();
    }
    co_return result;
  }
  boost::asio::awaitable<void> stop_engine() override { co_return; }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<EngineResult>> script_;
  std::vector<Call> calls_;
};

}  // namespace nrv::test
