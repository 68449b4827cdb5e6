/*
 * Constructs the Shell and numbers page-token requests.
 */
#include "shell/shell.hpp"

namespace nrv::app {

Shell::Shell(Url url, SettingsStore settings)
    : app_url(std::move(url)), settings_store(std::move(settings)) {}

std::uint64_t next_session_request_id() {
  // Initialised once, on the first call from any thread.
  static RequestIdCounter counter;
  return counter.next();
}

}  // namespace nrv::app
