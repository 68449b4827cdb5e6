// Quitting against a running relay (the fake web API on 127.0.0.1, the relay on worker threads).

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "../computer/relay_harness.hpp"
#include "nrv/test/temp_dir.hpp"
#include "settings/settings_file.hpp"
#include "shell/shell.hpp"
#include "tray/quit.hpp"

namespace nrv::app {
namespace {

// Relay harness plus a Shell whose settings file lives in a temporary folder held by the fixture.
class QuitRelay : public nrv::test::RelayHarness {
 protected:
  std::shared_ptr<Shell> shell() {
    Settings settings;
    settings.device_id = "0123456789abcdef";
    return std::make_shared<Shell>(Url::parse("https://app.example.com/dashboard").value(),
                                   SettingsStore(dir_ / "settings.json", settings));
  }
  nrv::test::TempDir dir_;
};

TEST_F(QuitRelay, ShutdownStopsEveryPartOfComputerControl) {
  auto& started = start(config(/*enabled=*/true));
  auto app_shell = shell();
  // Hands the running relay's state and task to the shell, where shutdown_control takes them from.
  ASSERT_TRUE(app_shell->control.set(ControlHandle{started.state, started.task}));
  ASSERT_TRUE(wait_until([&] { return engine_->starts.load() > 0; }));
  // A copy of the restart token taken before shutdown, to show that shutting down cancels the
  // token the relay was using.
  const CancellationToken old_restart = clone_token(state().restart);

  run(shutdown_control(app_shell, kRelayStopWait));

  EXPECT_TRUE(state().shutdown.is_cancelled());
  EXPECT_TRUE(old_restart.is_cancelled());  // an in-flight poll is abandoned
  EXPECT_GE(engine_->stops.load(), 1);
  EXPECT_FALSE(start_slot().take().has_value());  // the handle was taken out
}

// Runs the whole quit coroutine on the relay's executor; the exit callback fulfils a promise, and
// the wait bounded by the hang guard turns a stalled quit into a failure instead of a hang.
TEST_F(QuitRelay, QuitWithARunningRelayExitsZero) {
  auto& started = start(config(/*enabled=*/false));
  auto app_shell = shell();
  ASSERT_TRUE(app_shell->control.set(ControlHandle{started.state, started.task}));
  std::promise<int> exited;
  auto code = exited.get_future();
  ControlShutdown stop = [app_shell] { return shutdown_control(app_shell, kRelayStopWait); };
  boost::asio::co_spawn(
      io_executor(),
      quit_app(std::move(stop), kQuitTimeout, [&exited](int c) { exited.set_value(c); }),
      boost::asio::detached);
  ASSERT_EQ(code.wait_for(nrv::test::kHangGuard), std::future_status::ready);
  EXPECT_EQ(code.get(), 0);
  EXPECT_TRUE(state().shutdown.is_cancelled());
}

}  // namespace
}  // namespace nrv::app
