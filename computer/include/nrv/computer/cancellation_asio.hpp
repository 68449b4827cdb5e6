#pragma once

// Coroutine helpers for CancellationToken; include only where Asio coroutines are written.

#include <boost/asio/awaitable.hpp>

#include "nrv/computer/cancellation.hpp"

namespace nrv {

// Completes when the token is cancelled (at once when it already is). When the awaiting operation
// is itself cancelled (the token lost a race), it ends with boost::asio::error::operation_aborted.
boost::asio::awaitable<void> wait_cancelled(CancellationToken token);

}  // namespace nrv
