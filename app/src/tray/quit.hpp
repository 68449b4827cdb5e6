#pragma once

// Quitting: computer control is stopped within a fixed limit, then the application exits with
// code 0. Asio coroutines: include only where the asynchronous runtime is wired up.

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "nrv/framework/app.hpp"
#include "tray/tray.hpp"

namespace nrv::app {

class Shell;

// The limit on the whole stop of computer control when quitting, from the quit task's start.
inline constexpr std::chrono::milliseconds kQuitTimeout{3'000};
// The wait for the relay task inside the stop; after it the task is aborted.
inline constexpr std::chrono::milliseconds kRelayStopWait{3'000};

struct QuitTimings {
  std::chrono::milliseconds quit_timeout = kQuitTimeout;
  std::chrono::milliseconds relay_wait = kRelayStopWait;
};

// Stops computer control: the shutdown token, the running command, the poll in flight, the
// engine, then the relay task (waited for at most `relay_wait`, then aborted). Nothing to do
// when the control handle was never set.
boost::asio::awaitable<void> shutdown_control(std::shared_ptr<Shell> shell,
                                              std::chrono::milliseconds relay_wait);

using ControlShutdown = std::function<boost::asio::awaitable<void>()>;

// Runs the stop under `limit` (a stop still running then is abandoned where it stands), then
// asks to exit with code 0.
boost::asio::awaitable<void> quit_app(ControlShutdown shutdown, std::chrono::milliseconds limit,
                                      std::function<void(int code)> exit);

// Starts the quit task for the application on the runtime, detached.
void spawn_quit(const boost::asio::any_io_executor& executor, const framework::App& app,
                QuitTimings timings = {});

// The runtime's seams for `TrayServices`: the quit task and the detached delayed task.
std::function<void()> quit_spawner(boost::asio::any_io_executor executor, framework::WeakApp app,
                                   QuitTimings timings = {});
std::function<void(std::chrono::milliseconds, std::function<void()>)> delayed_task_runner(
    boost::asio::any_io_executor executor);

// The defaults with the runtime's part: the acting timers and the quit task run on `executor`.
TrayServices runtime_tray_services(const framework::App& app, boost::asio::any_io_executor executor,
                                   QuitTimings timings = {});

}  // namespace nrv::app
