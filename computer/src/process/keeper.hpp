#pragma once

// The keeper: a process of ours between a child and the program it runs, so that everything the
// program starts stays within reach, whatever process groups or sessions it makes.
//
// The keeper is a small program of its own, nrv-keeper (computer/keeper/), started with
// posix_spawn: a fork of this process would copy the page tables of its whole memory for each
// start, and leave copy-on-write faults behind for as long as the keeper lives. Where it lies is a
// process-wide setting (set_keeper_program in process.hpp); without one, a keeper start fails.
// The keeper is a child subreaper: every descendant whose parent ends is handed to it rather than
// to the system's init. It leads a session and process group of its own, which the program
// shares, and makes itself non-dumpable at once, so that the program (a process of the same user)
// cannot trace it. It starts the program, reports the program's id to its owner, waits, and
// - when the program ends by itself, ends the same way (exit code, or the same signal), leaving
//   whatever the program left running alone;
// - when its owner asks with SIGTERM, or its owner dies (parent-death signal), kills every process
//   below it, walking /proc by parent again and again until it has no child left, then ends the
//   way the program ended.
// It tells its owner when it ends in order. The program can still stop or kill it (they are the
// same user): its owner wakes it until it has ended, ends the tree itself while the keeper does
// not (end_what_the_keeper_kept), and, when the keeper ended without its report, ends whatever of
// the tree is left and says that the run's keeper was lost (tracked_child.hpp).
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

// A started keeper, as its owner holds it.
struct StartedKeeper {
  pid_t pid = 0;      // the leader of a new session and process group that holds the program
  UniqueFd report;    // the reading end of its report pipe, non-blocking
  pid_t program = 0;  // the program's process id, as the keeper reported it; 0 when unknown
};

// The ends of one pipe, both close-on-exec and above the standard streams.
struct PipeEnds {
  UniqueFd read;
  UniqueFd write;
};

// Starts the keeper program and waits until the program has started (its exec done). On failure,
// the errno of the program's start (ENOENT for a program not found), the keeper then reaped; or
// the keeper program's own failure (none set, missing), marked as the keeper's.
std::expected<StartedKeeper, SpawnError> start_keeper(const KeeperLaunch& launch, PipeEnds status,
                                                      PipeEnds report);

// Ends, from the owner's side, everything a keeper keeps, whether the keeper still runs (stopped
// or traced by what it keeps) or was killed: every process in the keeper's session or process
// group (it leads both), the program, and everything below any of them or below the keeper by
// parent. They are stopped first, round after round until a round finds no new one, so that none
// can start another or leave the tree while the rest are found, then killed. `program_pidfd`, when
// not -1, is the program's; its id counts only while that pidfd still reaches it.
void end_what_the_keeper_kept(pid_t keeper, pid_t program, int program_pidfd);

// The parent's id of a process as /proc gives it; -1 when it cannot be read (gone).
pid_t parent_of_process(pid_t pid);

// The process is stopped by a signal or held by a tracer, as /proc gives its state.
bool process_stopped(pid_t pid);

}  // namespace nrv::detail
