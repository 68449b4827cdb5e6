#include "setup/standins.hpp"

#include "shell/shell.hpp"

namespace nrv::app {

namespace {

class SetupHost final : public ComputerHost {
 public:
  explicit SetupHost(framework::WeakApp app) : app_(std::move(app)) {}

  void cookie_header(TextDone done) override { done(std::nullopt); }
  void session_token(TextDone done) override { done(std::nullopt); }
  HostPermissions check_permissions() override { return {}; }
  void ask_clipboard_read(CancellationToken, ClipboardDone done) override {
    done(ClipboardAnswer::Denied);
  }
  std::expected<void, std::string> reveal_path(std::string_view) override {
    return std::unexpected(std::string("not available in this version"));
  }
  void on_status(const ComputerStatus& status) override {
    auto app = app_.lock();
    if (!app) {
      return;
    }
    if (auto shell = app->try_state<Shell>()) {
      shell->latest_status.exchange(status);
    }
  }

 private:
  framework::WeakApp app_;
};

class MissingEngine final : public ComputerEngine {
 public:
  std::string_view engine_name() const override { return "agent-desktop"; }
  boost::asio::awaitable<EngineStartResult> start_engine() override {
    co_return std::unexpected(std::string(kEngineMissing));
  }
  bool is_running() const override { return false; }
  boost::asio::awaitable<EngineResult> call_tool(std::string, Json, CancellationToken) override {
    co_return std::unexpected(std::string(kEngineNotRunning));
  }
  boost::asio::awaitable<void> stop_engine() override { co_return; }
};

}  // namespace

std::shared_ptr<ComputerHost> make_setup_host(const framework::App& app) {
  return std::make_shared<SetupHost>(app.downgrade());
}

std::shared_ptr<ComputerEngine> make_missing_engine() { return std::make_shared<MissingEngine>(); }

}  // namespace nrv::app
