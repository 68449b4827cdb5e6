#include "nrv/base/open_files.hpp"

#include <atomic>

namespace nrv {

namespace {

// Written once at the start; read by children between fork and exec, where nothing may lock.
rlimit g_found{};
std::atomic<bool> g_raised{false};

}  // namespace

std::optional<rlimit> raise_open_file_limit() {
  rlimit found{};
  if (getrlimit(RLIMIT_NOFILE, &found) != 0 || found.rlim_cur >= found.rlim_max) {
    return std::nullopt;
  }
  rlimit raised = found;
  raised.rlim_cur = found.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    return std::nullopt;
  }
  g_found = found;
  g_raised.store(true);
  return found;
}

std::optional<rlimit> child_open_file_limit() {
  if (!g_raised.load()) {
    return std::nullopt;
  }
  return g_found;
}

void restore_open_file_limit() noexcept {
  if (g_raised.load(std::memory_order_relaxed)) {
    (void)setrlimit(RLIMIT_NOFILE, &g_found);
  }
}

}  // namespace nrv
