#pragma once

// The device-token cache and its asynchronous lock.

#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async_lock.hpp"
#include "nrv/computer/relay.hpp"

namespace nrv {

struct TokenCache {
  explicit TokenCache(const boost::asio::any_io_executor& executor) : lock(executor) {}

  AsyncLock lock;
  // Read and written only while the lock is held.
  std::optional<CachedToken> value;
};

// The cache's value while its lock is held; releases the lock when destroyed.
class TokenCacheGuard {
 public:
  TokenCacheGuard(TokenCache& cache, AsyncLock::Hold hold)
      : cache_(&cache), hold_(std::move(hold)) {}

  std::optional<CachedToken>& value() { return cache_->value; }

 private:
  TokenCache* cache_;
  AsyncLock::Hold hold_;
};

boost::asio::awaitable<TokenCacheGuard> lock_token_cache(TokenCache& cache);

}  // namespace nrv
