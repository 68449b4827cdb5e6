#pragma once

// The background update loop on Asio. Include only where the runtime is wired up.

#include <chrono>
#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace nrv::app {

// Checks, waits for the check to finish, sleeps `interval`, and again, forever: the first check
// runs at once, and each next one `interval` after the previous one finished.
boost::asio::awaitable<void> update_loop(
    std::function<boost::asio::awaitable<void>()> check,
    std::function<boost::asio::awaitable<void>(std::chrono::seconds)> sleep,
    std::chrono::seconds interval);

// The threads that run checks and installs: their network waits would hold the application's
// own workers. One per process, never destroyed.
boost::asio::any_io_executor update_executor();

}  // namespace nrv::app
