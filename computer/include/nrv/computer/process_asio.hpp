#pragma once

// Coroutine operations on child processes; include only where Asio coroutines are written.
// Every operation here can be cancelled through the awaiting coroutine's cancellation slot (the
// loser of a `||` race, an abandoned task); it then ends with
// boost::asio::error::operation_aborted. As with all Asio objects, run the operations on one child
// from one strand when the executor has several threads.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "nrv/computer/process.hpp"

namespace nrv {

// Waits on the child's pidfd until it ends; its status (the child stays unreaped), or the
// system's text when waiting fails.
boost::asio::awaitable<std::expected<ExitStatus, std::string>> wait_for_exit(Child& child);

// Reads a pipe until its end (or a read error, which is dropped), handing every chunk read to
// `sink` as it comes; one buffer of `buffer_size` bytes is used for every read.
boost::asio::awaitable<void> read_pipe_chunks(UniqueFd pipe,
                                              std::function<void(std::string_view)> sink,
                                              std::size_t buffer_size = 16384);

// Writes all the bytes to a child's standard input, then closes it. A write error ends it early
// and is otherwise ignored: the child's answer tells what happened.
boost::asio::awaitable<void> write_and_close(UniqueFd pipe, std::string bytes);

// A finished child with everything it wrote.
struct CollectedOutput {
  ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool over_limit = false;
};

// Reads the child's piped standard output and standard error to their ends, both at once, and
// waits for the child to end; the waiting error's text when waiting fails. Without a size limit:
// for helpers whose answers are small.
boost::asio::awaitable<std::expected<CollectedOutput, std::string>> collect_output(Child& child);
// As above, keeping at most `limit` bytes of each stream: what comes past it is read and
// dropped, and `over_limit` is set.
boost::asio::awaitable<std::expected<CollectedOutput, std::string>> collect_output(
    Child& child, std::size_t limit);

}  // namespace nrv
