#pragma once

// The host's waiting operations as coroutines. The answer may come on any thread; a thread-safe
// channel carries it to the awaiting coroutine, and an answer that comes after the coroutine
// stopped waiting is dropped with the channel.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "nrv/computer/host.hpp"

namespace nrv {

boost::asio::awaitable<std::optional<std::string>> host_cloud_token(ComputerHost& host);
boost::asio::awaitable<std::optional<std::string>> host_session_token(ComputerHost& host);
boost::asio::awaitable<std::optional<std::string>> host_cookie_header(ComputerHost& host);

}  // namespace nrv
