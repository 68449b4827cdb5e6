/*
 * Shuts computer control down and exits the app within a time limit. spawn_quit wraps
 * shutdown_control in quit_app. shutdown_control cancels the relay's work, stops the engine,
 * closes the private browser and waits for the relay task. quit_app races that stop against a
 * timer and then exits with code 0. runtime_tray_services puts the quit spawner and a delayed-task
 * runner on the given executor into the tray services.
 */
#include "tray/quit.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "nrv/computer/blocking_work.hpp"
#include "nrv/computer/cancellation_asio.hpp"
#include "nrv/computer/engine.hpp"
#include "nrv/computer/private_browser_end.hpp"
#include "nrv/computer/relay.hpp"
#include "nrv/computer/relay_asio.hpp"
#include "shell/shell.hpp"

namespace nrv::app {

namespace asio = boost::asio;

asio::awaitable<void> shutdown_control(std::shared_ptr<Shell> shell,
                                       std::chrono::milliseconds relay_wait) {
  const ControlHandle* handle = shell->control.get();
  // When no relay was started, or the handle has no state, there is nothing to stop.
  if (handle == nullptr || !handle->state) {
    co_return;
  }
  ControlState& state = *handle->state;
  state.shutdown.cancel();
  stop_running_command(state);
  restart_polling(state);
  if (state.engine) {
    co_await state.engine->stop_engine();
  }
  // The helper's background process would outlive the program, holding a connection to the
  // browser that ends with it, and fail the next start's steps.
  const std::shared_ptr<const BrowserConfig> browser = state.browser;
  if (browser) {
    auto close = [browser] {
      close_private_browser(*browser);
      return true;
    };
    // Runs through run_blocking, so closing the browser does not stall the executor's thread.
    co_await run_blocking(std::move(close));
  }
  std::optional<RelayTask> task;
  if (handle->task) {
    // Taking the handle empties the slot, so a second shutdown finds no task to wait for.
    task = handle->task->take();
  }
  if (task) {
    const bool ended = co_await wait_relay_task(*task, relay_wait);
    if (!ended) {
      // A relay task that is still running after relay_wait is aborted rather than awaited
      // further.
      task->abort();
    }
  }
}

asio::awaitable<void> quit_app(ControlShutdown shutdown, std::chrono::milliseconds limit,
                               std::function<void(int code)> exit) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  // The stop runs as its own task, so a step that ignores cancellation cannot hold the quit past
  // the limit: when the limit wins, the stop is simply left behind and ends with the process.
  CancellationToken stopped;
  // The completion handler runs whether the stop ended normally or by an exception, so either
  // outcome releases the wait below.
  asio::co_spawn(executor, std::move(shutdown),
                 [stopped](const std::exception_ptr&) { stopped.cancel(); });
  // Whichever finishes first, the token or the timer, ends the wait, and the operator cancels the
  // other.
  co_await (wait_cancelled(stopped) || timer.async_wait(asio::use_awaitable));
  // The code is 0 even when the limit cut the stop short.
  exit(0);
}

void spawn_quit(const asio::any_io_executor& executor, const framework::App& app,
                QuitTimings timings) {
  auto shell = app.state<Shell>();
  // Captures the Shell by shared pointer, which keeps it alive for as long as the stop runs.
  ControlShutdown shutdown = [shell, wait = timings.relay_wait] {
    return shutdown_control(shell, wait);
  };
  auto exit = [app](int code) { app.exit(code); };
  asio::co_spawn(executor, quit_app(std::move(shutdown), timings.quit_timeout, std::move(exit)),
                 asio::detached);
}

std::function<void()> quit_spawner(asio::any_io_executor executor, framework::WeakApp app,
                                   QuitTimings timings) {
  return [executor = std::move(executor), app = std::move(app), timings] {
    // When the app is gone, the lock fails and the spawner does nothing.
    if (auto strong = app.lock()) {
      spawn_quit(executor, *strong, timings);
    }
  };
}

std::function<void(std::chrono::milliseconds, std::function<void()>)> delayed_task_runner(
    asio::any_io_executor executor) {
  return [executor = std::move(executor)](std::chrono::milliseconds delay,
                                          std::function<void()> task) {
    auto timer = std::make_shared<asio::steady_timer>(executor, delay);
    // The handler holds the timer's shared pointer, which keeps the timer alive until it fires;
    // the task runs whatever the error code, cancellation included.
    timer->async_wait(
        [timer, task = std::move(task)](const boost::system::error_code&) { task(); });
  };
}

TrayServices runtime_tray_services(const framework::App& app, asio::any_io_executor executor,
                                   QuitTimings timings) {
  TrayServices services = default_tray_services(app);
  services.run_after = delayed_task_runner(executor);
  services.spawn_quit = quit_spawner(std::move(executor), app.downgrade(), timings);
  return services;
}

}  // namespace nrv::app
