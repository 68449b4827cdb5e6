#pragma once

#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

#include "async_lock.hpp"
#include "nrv/computer/browser_config.hpp"

namespace nrv {

struct BrowserStartLock {
  // Made on the first start, with that start's executor: the configuration is made before the
  // asynchronous runtime runs.
  AsyncLock& lock(const boost::asio::any_io_executor& executor) {
    std::lock_guard guard(mutex);
    if (!made) {
      made = std::make_unique<AsyncLock>(executor);
    }
    return *made;
  }

  std::mutex mutex;
  std::unique_ptr<AsyncLock> made;
};

}  // namespace nrv
