#pragma once

// Where the poll cycle hands over the command of a poll answer: the vetting and the command run
// take it from here and answer it before the cycle ends.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "nrv/computer/poll_exchange.hpp"
#include "nrv/computer/relay.hpp"

namespace nrv {

// `response.command` holds a value that is not null; `device_token` is the token the poll used.
boost::asio::awaitable<void> handle_command(ControlState& state, const PollResponse& response,
                                            const std::string& device_token);

}  // namespace nrv
