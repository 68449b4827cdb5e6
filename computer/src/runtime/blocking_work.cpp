/*
 * Gives every caller one shared two-thread pool, built on first call.
 */
#include "nrv/computer/blocking_work.hpp"

namespace nrv {

boost::asio::thread_pool& blocking_pool() {
  // As a function-local static, the pool is constructed once, even when first called from several
  // threads.
  static boost::asio::thread_pool pool(2);
  return pool;
}

}  // namespace nrv
