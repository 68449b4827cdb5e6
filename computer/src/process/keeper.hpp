#pragma once

// The keeper: a process of ours between a child and the program it runs, so that everything the
// program starts stays within reach, whatever process groups or sessions it makes.
//
// The keeper is forked from this process without an exec (there is no program file to find or
// lose) and is a child subreaper: every descendant whose parent ends is handed to it rather than
// to the system's init. It starts the program in its own process group, waits, and
// - when the program ends by itself, ends the same way (exit code, or the same signal), leaving
//   whatever the program left running alone;
// - when its owner asks with SIGTERM, or its owner dies (parent-death signal), kills every process
//   below it, walking /proc by parent again and again until it has no child left, then ends the
//   way the program ended.
// Between the fork and its end the keeper runs system calls only: the fork copied one thread of a
// process whose other threads may have held any lock.

#include <signal.h>
#include <sys/types.h>

#include <array>
#include <expected>

#include "nrv/base/unique_fd.hpp"

namespace nrv::detail {

// One standard stream of the program: a descriptor to duplicate onto it, or (when `fd` is -1)
// the null device opened with `null_flags`.
struct KeeperStream {
  int fd = -1;
  int null_flags = 0;
};

// Everything the keeper needs, prepared before the fork (nothing is allocated after it). The
// arrays end with a null pointer.
struct KeeperLaunch {
  std::array<KeeperStream, 3> streams;
  const char* cwd = nullptr;  // the program's working folder; none: this process's
  // The paths to try in turn, the PATH search of posix_spawnp done ahead.
  const char* const* candidates = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
};

// Forks the keeper and waits until the program has started (its exec done). The keeper's process
// id, the leader of a new process group that holds the program; or the errno of a failed start
// (the keeper's own or the program's: ENOENT for a program not found), the keeper then reaped.
// The status pipe carries that errno; both its ends are close-on-exec and above the standard
// streams.
std::expected<pid_t, int> start_keeper(const KeeperLaunch& launch, UniqueFd status_read,
                                       UniqueFd status_write);

// The signal that asks a running keeper to end everything below it. From anyone but its owner
// it is ignored (a command's `kill 0` reaches the keeper too).
inline constexpr int kKeeperEndSignal = SIGTERM;

}  // namespace nrv::detail
