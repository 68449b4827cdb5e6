#pragma once

// The device-token cache and its asynchronous lock. The lock is a one-place channel: holding it
// is having put the one message in; a second holder's send waits until the first takes the
// message back out. A waiter that is cancelled leaves without the lock.

#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include "nrv/computer/relay.hpp"

namespace nrv {

struct TokenCache {
  explicit TokenCache(const boost::asio::any_io_executor& executor) : lock(executor, 1) {}

  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> lock;
  // Read and written only while the lock is held.
  std::optional<CachedToken> value;
};

// The held lock; releases it when destroyed.
class TokenCacheGuard {
 public:
  explicit TokenCacheGuard(TokenCache& cache) : cache_(&cache) {}
  TokenCacheGuard(TokenCacheGuard&& other) noexcept : cache_(other.cache_) {
    other.cache_ = nullptr;
  }
  TokenCacheGuard& operator=(TokenCacheGuard&&) = delete;
  ~TokenCacheGuard() {
    if (cache_ != nullptr) {
      cache_->lock.try_receive([](boost::system::error_code) {});
    }
  }

  std::optional<CachedToken>& value() { return cache_->value; }

 private:
  TokenCache* cache_;
};

boost::asio::awaitable<TokenCacheGuard> lock_token_cache(TokenCache& cache);

}  // namespace nrv
