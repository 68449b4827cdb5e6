/*
 * Owns one descriptor, with -1 meaning none; reset closes any held one first, and close reports
 * failure.
 */
#include "nrv/base/unique_fd.hpp"

#include <unistd.h>

#include <utility>

namespace nrv {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = fd;
}

bool UniqueFd::close() {
  const int fd = std::exchange(fd_, -1);
  return fd < 0 || ::close(fd) == 0;
}

}  // namespace nrv
