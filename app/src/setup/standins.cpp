/*
 * Supplies a computer-control engine that can never run: each start fails with the
 * missing-component message, each tool call with the not-running message, and stopping does
 * nothing.
 */
#include "setup/standins.hpp"

namespace nrv::app {

namespace {

class MissingEngine final : public ComputerEngine {
 public:
  std::string_view engine_name() const override { return "agent-desktop"; }
  boost::asio::awaitable<EngineStartResult> start_engine() override {
    co_return std::unexpected(std::string(kEngineMissing));
  }
  // Stays false because start_engine never succeeds, so callers keep treating this engine as
  // stopped.
  bool is_running() const override { return false; }
  boost::asio::awaitable<EngineResult> call_tool(std::string, Json, CancellationToken) override {
    co_return std::unexpected(std::string(kEngineNotRunning));
  }
  boost::asio::awaitable<void> stop_engine() override { co_return; }
};

}  // namespace

std::shared_ptr<ComputerEngine> make_missing_engine() { return std::make_shared<MissingEngine>(); }

}  // namespace nrv::app
