#include "app/run.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "app/start.hpp"
#include "nrv/framework/platform.hpp"
#include "shell/fatal.hpp"

namespace nrv::app {

void run() {
  auto backend = framework::make_platform_backend();
  if (!backend) {
    fatal(fmt::format("error while building Norvessa: {}", backend.error()));
  }
  const int code = run_with(application_hooks(), std::move(*backend));
  // Worker threads may still be running: ending here, without tearing down statics under them,
  // is the safe way out. Every log line is already written.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace nrv::app
