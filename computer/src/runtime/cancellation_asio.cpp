#include "nrv/computer/cancellation_asio.hpp"

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nrv {

namespace asio = boost::asio;

asio::awaitable<void> wait_cancelled(CancellationToken token) {
  if (token.is_cancelled()) {
    co_return;
  }
  // The token may fire on any thread; a thread-safe channel carries the wakeup to this coroutine
  // and keeps it when it comes before the receive starts.
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto channel = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
  std::stop_callback on_cancel(token.stop_token(),
                               [channel] { channel->try_send(boost::system::error_code{}); });
  auto [ec] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

}  // namespace nrv
