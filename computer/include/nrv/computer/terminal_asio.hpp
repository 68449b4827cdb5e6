#pragma once

// The run of run_command, for coroutine callers; include only where Asio coroutines are written.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "nrv/computer/cancellation.hpp"
#include "nrv/computer/command.hpp"
#include "nrv/computer/engine_outcome.hpp"
#include "nrv/computer/output_capture.hpp"
#include "nrv/computer/platform.hpp"
#include "nrv/computer/process.hpp"
#include "nrv/computer/terminal.hpp"

namespace nrv {

// Runs one command line in the platform's shell, in its working folder, under its time limit and
// the stop token; never fails: every problem is an outcome with is_error set. When the time limit
// passes or the stop token fires, and also when the caller abandons the run (cancels the awaiting
// operation, drops it), the shell and every process it started are killed at once and again after
// the second-kill delay, also those that made a process group or session of their own (the shell
// runs under a keeper, process.hpp). What a command that ended by itself left running stays.
boost::asio::awaitable<EngineOutcome> run_shell_command(RunCommandArgs args, Platform platform,
                                                        CancellationToken stop,
                                                        TerminalTimings timings = {});

// Reads a command's output pipe into its capture, decoding UTF-8 across reads, until the pipe
// ends or fails; an unfinished sequence at the very end is dropped.
boost::asio::awaitable<void> read_pipe(UniqueFd pipe, std::shared_ptr<SharedOutputCapture> capture);

}  // namespace nrv
