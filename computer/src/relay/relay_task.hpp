#pragma once

// The relay task's shared record: whether it has ended, and the signal that aborts it.

#include <condition_variable>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "nrv/computer/relay.hpp"

namespace nrv {

struct RelayTask::State {
  explicit State(boost::asio::any_io_executor task_executor) : executor(std::move(task_executor)) {}

  // Called once, by the task's completion.
  void finish();

  // The strand the task runs on; the abort signal is emitted there.
  boost::asio::any_io_executor executor;
  boost::asio::cancellation_signal abort_signal;

  std::mutex mutex;
  std::condition_variable ended;
  bool finished = false;
  // Cancelled when the task has ended, for waiters that must not block a thread.
  CancellationToken finished_token;
};

}  // namespace nrv
