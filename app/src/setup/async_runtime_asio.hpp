/*
 * Gives Asio-aware code the runtime pool's executor for posting and spawning work.
 */
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "setup/async_runtime.hpp"

namespace nrv::app {

boost::asio::any_io_executor runtime_executor(const AsyncRuntime& runtime);

}  // namespace nrv::app
