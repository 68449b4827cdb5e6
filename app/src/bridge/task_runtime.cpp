#include "bridge/task_runtime.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "setup/async_runtime_asio.hpp"

namespace nrv::app {

namespace asio = boost::asio;

asio::any_io_executor task_executor(const framework::App& /*app*/) {
  return runtime_executor(AsyncRuntime::process());
}

struct BlockingPool::Pool {
  explicit Pool(std::size_t workers) : threads(workers) {}
  asio::thread_pool threads;
};

BlockingPool::BlockingPool(std::size_t workers) : pool_(std::make_unique<Pool>(workers)) {}

BlockingPool::~BlockingPool() {
  pool_->threads.stop();
  if (pool_->threads.get_executor().running_in_this_thread()) {
    // The last holder let go from one of the pool's own threads, which cannot join itself: the
    // stopped pool is left to the end of the process.
    (void)pool_.release();
    return;
  }
  pool_->threads.join();
}

void BlockingPool::run(std::function<void()> job) const {
  asio::post(pool_->threads, std::move(job));
}

std::shared_ptr<BlockingPool> blocking_pool(const framework::App& app) {
  if (auto pool = app.try_state<BlockingPool>()) {
    return pool;
  }
  // Two first callers may race: the managed state keeps the first and the other is dropped.
  app.manage(std::make_shared<BlockingPool>());
  return app.state<BlockingPool>();
}

}  // namespace nrv::app
