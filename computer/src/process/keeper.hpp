#pragma once

// The keeper: a process of ours between a child and the program it runs, so that everything the
// program starts stays within reach, whatever process groups or sessions it makes.
//
// The keeper is a small program of its own, nrv-keeper (computer/keeper/), started with
// posix_spawn: a fork of this process would copy the page tables of its whole memory for each
// start, and leave copy-on-write faults behind for as long as the keeper lives. Where it lies is a
// process-wide setting (set_keeper_program in process.hpp); without one, a keeper start fails.
// The keeper is a child subreaper: every descendant whose parent ends is handed to it rather than
// to the system's init. It starts the program in its own process group, waits, and
// - when the program ends by itself, ends the same way (exit code, or the same signal), leaving
//   whatever the program left running alone;
// - when its owner asks with SIGTERM, or its owner dies (parent-death signal), kills every process
//   below it, walking /proc by parent again and again until it has no child left, then ends the
//   way the program ended.
// keeper_protocol.hpp gives its command line and descriptors.

#include <sys/types.h>

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "keeper_protocol.hpp"
#include "nrv/base/unique_fd.hpp"
#include "nrv/computer/process.hpp"

namespace nrv::detail {

// Everything the keeper is given.
struct KeeperLaunch {
  // The program's standard streams: a descriptor to place there, or -1 for the null device.
  std::array<int, 3> streams{-1, -1, -1};
  std::optional<std::string> cwd;  // the program's working folder; none: this process's
  // The paths to try in turn, the PATH search of posix_spawnp done ahead.
  std::vector<std::string> candidates;
  char* const* argv = nullptr;  // the program's, ending with a null pointer
  char* const* envp = nullptr;  // the program's (and the keeper's) environment
};

// Starts the keeper program and waits until the program has started (its exec done). The
// keeper's process id, the leader of a new process group that holds the program. On failure, the
// errno of the program's start (ENOENT for a program not found), the keeper then reaped; or the
// keeper program's own failure (none set, missing), marked as the keeper's. Both ends of the
// status pipe are close-on-exec and above the standard streams.
std::expected<pid_t, SpawnError> start_keeper(const KeeperLaunch& launch, UniqueFd status_read,
                                              UniqueFd status_write);

}  // namespace nrv::detail
