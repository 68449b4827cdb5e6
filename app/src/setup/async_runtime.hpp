#pragma once

#include <cstddef>
#include <memory>

namespace nrv::app {

// The application's asynchronous runtime: a pool of worker threads that runs the relay task and
// the load-watch tasks. One per process, made on first use and never destroyed: the HTTP clients
// and tasks that post to it may finish after any application object is gone. The executor is
// reached through async_runtime_asio.hpp.
class AsyncRuntime {
 public:
  static constexpr std::size_t kWorkers = 4;

  static AsyncRuntime& process();

  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  struct Impl;
  Impl& impl() const noexcept { return *impl_; }

 private:
  AsyncRuntime();
  std::unique_ptr<Impl> impl_;
};

}  // namespace nrv::app
