#pragma once

// The program's limit of open files. It raises its own soft limit to the hard one at its start
// (another local user's connections, or the browser's many pipes, must not starve it of files);
// every program it starts gets back the limit the program was started with, so that no child
// sees a changed limit.

#include <sys/resource.h>

#include <optional>

namespace nrv {

// Raises the soft limit to the hard one and keeps the limit found. Called once at the start,
// before any other thread runs. The limit found, after the raise; nothing when it failed or
// there was nothing to raise.
std::optional<rlimit> raise_open_file_limit();

// The limit to give a child: the one found at the start when it was raised, else nothing (the
// child inherits this process's own, which is then the one found).
std::optional<rlimit> child_open_file_limit();

// Sets the limit found at the start, when it was raised, on the calling process: for a child
// between its fork and its exec (async-signal-safe).
void restore_open_file_limit() noexcept;

}  // namespace nrv
