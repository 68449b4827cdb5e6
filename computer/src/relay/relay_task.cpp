#include "relay/relay_task.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "nrv/computer/cancellation_asio.hpp"
#include "nrv/computer/relay_asio.hpp"

namespace nrv {

namespace asio = boost::asio;

void RelayTask::State::finish() {
  {
    std::lock_guard lock(mutex);
    finished = true;
  }
  ended.notify_all();
  finished_token.cancel();
}

bool RelayTask::is_finished() const {
  std::lock_guard lock(state_->mutex);
  return state_->finished;
}

bool RelayTask::wait_for(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->ended.wait_for(lock, limit, [this] { return state_->finished; });
}

void RelayTask::abort() const {
  asio::post(state_->executor,
             [state = state_] { state->abort_signal.emit(asio::cancellation_type::terminal); });
}

asio::awaitable<bool> wait_relay_task(RelayTask task, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto first = co_await (wait_cancelled(task.state()->finished_token) ||
                         timer.async_wait(asio::use_awaitable));
  co_return first.index() == 0;
}

}  // namespace nrv
