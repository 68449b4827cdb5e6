#pragma once

// The transport's operations as Asio coroutines, for the relay's code. Only sources that use
// Asio include this; everyone else sees transport.hpp.

#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "nrv/computer/transport.hpp"

namespace nrv {

// Each answer resumes the awaiting coroutine on its own executor. Besides the request's token,
// the awaiting coroutine's cancellation slot ends the exchange (a race lost to a timer, a
// cancelled task): the exchange is abandoned and the answer is "aborted" at once.
//
// The transport must outlive the call. Destroy the transport before the io_context whose
// coroutines use it: its destruction answers the exchanges still running.
boost::asio::awaitable<PostResult> http_post(Transport& transport, ApiRequest request);

boost::asio::awaitable<DownloadResult> http_download(Transport& transport, Url url, int fd,
                                                     std::uint64_t limit, CancellationToken cancel);

// A HEAD request's answer; the client must outlive the call.
boost::asio::awaitable<HeadResult> http_head(HttpHeadClient& client, Url url,
                                             std::chrono::milliseconds timeout);

}  // namespace nrv
