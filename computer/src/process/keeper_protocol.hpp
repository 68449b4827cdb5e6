#pragma once

// How an owner starts the keeper program and how they speak (keeper.hpp says what the keeper
// does). Shared by both sides: plain constants, no library.
//
// The command line, read by position only, so that nothing of the program's is ever taken for
// one of the keeper's:
//   nrv-keeper OWNER FILES HAS_FOLDER [FOLDER] COUNT CANDIDATE... NAME [ARGUMENT...]
// OWNER: the owner's process id. FILES: the soft limit of open files the program gets, in
// decimal, or "-" for the keeper's own (the owner raised its own limit at its start and gives
// its children the one it found). HAS_FOLDER: "1" when FOLDER, the program's working folder,
// follows, else "0". COUNT: how many CANDIDATE paths follow, tried in turn for the program
// (the PATH search done by the owner). Then the program's own argument list, its name first.
// The program's environment is the keeper's own.
//
// Descriptors: the program's standard streams on 0, 1 and 2; the writing end of the status pipe
// on kKeeperStatusFd; the writing end of the report pipe on kKeeperReportFd; nothing else. The
// keeper writes one int on the status pipe, the errno of a failed start (EINVAL for a command
// line it cannot read); the pipe ends unwritten once the program has started. On the report pipe
// it writes the program's process id (a pid_t) before that end, and kKeeperEndReport as the last
// thing before it ends in order: after the program ended by itself, or after it ended everything
// below it when asked. A keeper that ends without that byte was ended from outside (a command can
// kill the keeper of its own user) and may have left the program's processes running.

#include <signal.h>

namespace nrv::detail {

inline constexpr int kKeeperStatusFd = 3;
inline constexpr int kKeeperReportFd = 4;
inline constexpr char kKeeperEndReport = 'e';

// The signal that asks a running keeper to end everything below it. Only its owner's kill (or
// pidfd signal without information: the kernel names the sender) counts; from anyone else, or
// queued with a sender of the queuer's choice, it is ignored (a command's `kill 0` reaches the
// keeper too, and a command may queue signals to it).
inline constexpr int kKeeperEndSignal = SIGTERM;

}  // namespace nrv::detail
