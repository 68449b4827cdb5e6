#include "nrv/computer/transport_asio.hpp"

#include <memory>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nrv {

namespace asio = boost::asio;

namespace {

// Starts one exchange with `token` and resumes the awaiting coroutine with its answer. The
// coroutine's cancellation slot fires `token`, which makes the transport answer "aborted".
template <class Result, class Start>
asio::awaitable<Result> await_exchange(CancellationToken token, Start start) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
      [token = std::move(token), start = std::move(start)](auto handler) mutable {
        using Handler = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([token](asio::cancellation_type) { token.cancel(); });
        }
        // The work guard keeps the coroutine's io_context running while the answer is away on
        // the transport's thread.
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        struct Waiter {
          Handler handler;
          decltype(work) guard;
        };
        auto waiter = std::make_shared<Waiter>(Waiter{std::move(handler), std::move(work)});
        start(token, [waiter](Result result) mutable {
          auto executor = waiter->guard.get_executor();
          asio::post(executor, [waiter = std::move(waiter), result = std::move(result)]() mutable {
            asio::get_associated_cancellation_slot(waiter->handler).clear();
            auto resume = std::move(waiter->handler);
            waiter->guard.reset();
            std::move(resume)(std::move(result));
          });
        });
      },
      asio::use_awaitable);
}

}  // namespace

asio::awaitable<PostResult> http_post(Transport& transport, ApiRequest request) {
  CancellationToken token = request.cancel ? request.cancel->child_token() : CancellationToken();
  return await_exchange<PostResult>(token, [&transport, request = std::move(request)](
                                               CancellationToken effective, auto done) mutable {
    request.cancel = std::move(effective);
    transport.http_post(std::move(request), std::move(done));
  });
}

asio::awaitable<DownloadResult> http_download(Transport& transport, Url url, int fd,
                                              std::uint64_t limit, CancellationToken cancel) {
  return await_exchange<DownloadResult>(
      cancel.child_token(), [&transport, url = std::move(url), fd, limit](
                                CancellationToken effective, auto done) mutable {
        transport.http_download(url, fd, limit, std::move(effective), std::move(done));
      });
}

asio::awaitable<HeadResult> http_head(HttpHeadClient& client, Url url,
                                      std::chrono::milliseconds timeout) {
  // A HEAD request has no token of its own: the coroutine's cancellation only stops the wait.
  return await_exchange<HeadResult>(CancellationToken(), [&client, url = std::move(url), timeout](
                                                             CancellationToken, auto done) mutable {
    client.http_head(url, timeout, std::move(done));
  });
}

}  // namespace nrv
