#include "updater/update_loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "updater/updates.hpp"

namespace nrv::app {

namespace asio = boost::asio;

namespace {

// A background check, a menu check and an install can each wait on the network at once.
constexpr std::size_t kUpdateThreads = 3;

}  // namespace

asio::awaitable<void> update_loop(std::function<asio::awaitable<void>()> check,
                                  std::function<asio::awaitable<void>(std::chrono::seconds)> sleep,
                                  std::chrono::seconds interval) {
  while (true) {
    co_await check();
    co_await sleep(interval);
  }
}

asio::any_io_executor update_executor() {
  static auto* const pool = new asio::thread_pool(kUpdateThreads);
  return pool->get_executor();
}

void run_on_update_threads(std::function<void()> task) {
  asio::post(update_executor(), std::move(task));
}

void start_update_loop(const framework::App& app) {
  auto executor = update_executor();
  auto check = [weak = app.downgrade()]() -> asio::awaitable<void> {
    // Blocking, on one of the update threads; the loop waits for it as its step says.
    if (auto live = weak.lock()) {
      check_for_updates(*live, false);
    }
    co_return;
  };
  auto sleep = [](std::chrono::seconds wait) -> asio::awaitable<void> {
    const auto here = co_await asio::this_coro::executor;
    asio::steady_timer timer(here, wait);
    co_await timer.async_wait(asio::use_awaitable);
  };
  asio::co_spawn(executor, update_loop(std::move(check), std::move(sleep), UPDATE_CHECK_INTERVAL),
                 asio::detached);
}

}  // namespace nrv::app
