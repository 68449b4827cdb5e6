#pragma once

// Where the page bridge's work runs: tasks and timers on the application's asynchronous
// runtime, and jobs that block a thread (cookie reads that wait for the event loop) on a pool
// of their own, so they never hold up a task. Asio shows only here and in the sources that
// spawn work.

#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "nrv/framework/app.hpp"

namespace nrv::app {

// The executor of the application's asynchronous runtime (one per process).
boost::asio::any_io_executor task_executor(const framework::App& app);

inline constexpr std::size_t kBlockingWorkers = 2;

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t workers = kBlockingWorkers);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues the job. A job still queued when the pool ends never runs and is dropped.
  void run(std::function<void()> job) const;

 private:
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

// The process's blocking pool from the managed state; the first caller puts one there.
std::shared_ptr<BlockingPool> blocking_pool(const framework::App& app);

}  // namespace nrv::app
