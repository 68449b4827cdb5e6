#pragma once

// Blocking work (decoding and encoding pictures, reading /proc, looking apps up) runs on one pool
// of the process, off the threads of the relay and the engines; include only where Asio
// coroutines are written.

#include <exception>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nrv {

boost::asio::thread_pool& blocking_pool();

// Runs `work` on the blocking pool and resumes the caller on its own executor with its value, or
// with the exception it threw. The caller's executor is counted busy meanwhile, and it is let go
// on the caller's own thread: once the value is handed back, the pool touches nothing of the
// caller's, whose context may end the moment it has the value. Name the work before awaiting it:
// GCC 12 destroys a temporary of a co_await expression twice when it owns memory (a lambda that
// captured a path or a text).
template <class Work, class T = std::invoke_result_t<Work&>>
boost::asio::awaitable<T> run_blocking(Work work) {
  static_assert(std::is_default_constructible_v<T>, "the failed work's place holds an empty T");
  namespace asio = boost::asio;
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, T)>(
      [](auto handler, Work job) {
        auto busy = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(blocking_pool(), [handler = std::move(handler), job = std::move(job),
                                     busy = std::move(busy)]() mutable {
          std::exception_ptr error;
          T result{};
          try {
            result = job();
          } catch (...) {
            error = std::current_exception();
          }
          const auto home = busy.get_executor();
          asio::post(home, [handler = std::move(handler), busy = std::move(busy), error,
                            result = std::move(result)]() mutable {
            busy.reset();
            std::move(handler)(error, std::move(result));
          });
        });
      },
      asio::use_awaitable, std::move(work));
}

}  // namespace nrv
