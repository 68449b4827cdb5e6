/*
 * Backs the process-wide AsyncRuntime with a Boost.Asio thread pool and hands out its executor.
 */
#include "setup/async_runtime.hpp"

#include <boost/asio/thread_pool.hpp>

#include "setup/async_runtime_asio.hpp"

namespace nrv::app {

struct AsyncRuntime::Impl {
  boost::asio::thread_pool pool{AsyncRuntime::kWorkers};
};

AsyncRuntime::AsyncRuntime() : impl_(std::make_unique<Impl>()) {}

AsyncRuntime& AsyncRuntime::process() {
  // Made once and never deleted, so the pool and its threads outlive static destruction.
  static AsyncRuntime* const runtime = new AsyncRuntime();
  return *runtime;
}

boost::asio::any_io_executor runtime_executor(const AsyncRuntime& runtime) {
  return runtime.impl().pool.get_executor();
}

}  // namespace nrv::app
