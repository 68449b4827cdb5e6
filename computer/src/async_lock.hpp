#pragma once

// A lock for coroutines on any thread. It is a one-place channel: holding it is having put the
// one message in; a second holder's send waits until the first takes the message back out. A
// waiter that is cancelled leaves without the lock.

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace nrv {

class AsyncLock {
 public:
  // The held lock; released when dropped.
  class Hold {
   public:
    Hold(Hold&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (lock_ != nullptr) {
        lock_->release();
      }
    }

   private:
    friend class AsyncLock;
    explicit Hold(AsyncLock* lock) : lock_(lock) {}
    AsyncLock* lock_;
  };

  explicit AsyncLock(const boost::asio::any_io_executor& executor) : channel_(executor, 1) {}

  boost::asio::awaitable<Hold> lock() {
    // A free lock is taken at once: the wait's completion would be a trip through the executor,
    // on every poll. While the lock is held its place stays full, so a waiter is never passed.
    if (channel_.try_send(boost::system::error_code{})) {
      co_return Hold(this);
    }
    co_await channel_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
    co_return Hold(this);
  }

 private:
  // Taking the message back out frees the place for the next waiter; the message itself carries
  // nothing, so there is nothing to do with it.
  void release() {
    channel_.try_receive([](boost::system::error_code) {});
  }

  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace nrv
