#pragma once

// The load-watch task as an Asio coroutine. Only sources that use Asio include this.

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "navigation/load_watch.hpp"

namespace nrv::app {

// What a load-watch task waits on: the reachability probe and the timer. Production uses the
// process's probe client and steady timers; tests drive both.
struct LoadWatchServices {
  // True when any HTTP response came for the URL.
  std::function<boost::asio::awaitable<bool>(const Url& url)> probe;
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds wait)> wait;
  LoadWatchTimings timings;
};

// One navigation's watch: probes the wanted address at once; while the origin cannot be reached
// the window shows the offline page and the probe is retried on the schedule, until it answers
// (the window goes back), a newer navigation of the window supersedes this one, or the window
// this task found is gone.
boost::asio::awaitable<void> load_watch_task(LoadWatchJob job, LoadWatchServices services);

// HEAD with the process's one probe client (made on first use; a client that cannot be made
// ends the process with "http client").
boost::asio::awaitable<bool> probe_app_url(Url url, std::chrono::milliseconds timeout);

// The production services: probe_app_url and steady timers.
LoadWatchServices default_load_watch_services(LoadWatchTimings timings = {});

// Starts each task detached on the executor.
std::shared_ptr<LoadWatchStarter> make_load_watch_starter(boost::asio::any_io_executor executor,
                                                          LoadWatchServices services);

}  // namespace nrv::app
