// GCC 12 at -O2 reports null dereferences inside Asio's inlined executor and scheduler code
// that cannot happen (the pointers are checked on every path that reaches them).
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include "nrv/computer/process_asio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <limits>
#include <optional>
#include <system_error>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/asio/write.hpp>

namespace nrv {

namespace asio = boost::asio;

namespace {

asio::awaitable<boost::system::error_code> readable(asio::posix::stream_descriptor& watch) {
  auto [ec] = co_await watch.async_wait(asio::posix::descriptor_base::wait_read,
                                        asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

// The program's pidfd when it is watched, else the timer.
asio::awaitable<boost::system::error_code> program_or_timer(asio::posix::stream_descriptor* program,
                                                            asio::steady_timer& timer) {
  boost::system::error_code ec;
  if (program != nullptr) {
    ec = co_await readable(*program);
  } else {
    std::tie(ec) = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return ec;
}

}  // namespace

asio::awaitable<std::expected<ExitStatus, std::string>> wait_for_exit(Child& child) {
  using namespace asio::experimental::awaitable_operators;
  auto seen = child.try_wait();
  if (!seen) {
    co_return std::unexpected(seen.error());
  }
  if (*seen) {
    co_return **seen;
  }
  const auto executor = co_await asio::this_coro::executor;
  // A copy of the pidfd, so the watch can close its own descriptor whatever the child does.
  const int fd = fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 3);
  if (fd < 0) {
    co_return std::unexpected(std::system_category().message(errno));
  }
  asio::posix::stream_descriptor watch(executor, fd);
  // Under a keeper, the program's own end as well: a keeper that the command holds stopped does
  // not follow it, and would keep the run waiting for its time limit.
  std::optional<asio::posix::stream_descriptor> program_watch;
  if (child.program_pidfd() >= 0) {
    if (const int program_fd = fcntl(child.program_pidfd(), F_DUPFD_CLOEXEC, 3); program_fd >= 0) {
      program_watch.emplace(executor, program_fd);
    }
  }
  bool program_ended = false;
  asio::steady_timer next_look(executor);
  for (;;) {
    asio::posix::stream_descriptor* program = nullptr;
    if (program_watch && !program_ended) {
      program = &*program_watch;
    } else if (program_ended) {
      // The keeper follows the program at once unless something holds it.
      child.free_held_keeper();
      next_look.expires_after(child.keeper_wake_interval());
    } else {
      next_look.expires_at(asio::steady_timer::time_point::max());
    }
    auto first = co_await (readable(watch) || program_or_timer(program, next_look));
    const boost::system::error_code ec =
        first.index() == 0 ? std::get<0>(first) : std::get<1>(first);
    if (ec == asio::error::operation_aborted) {
      throw boost::system::system_error(ec);
    }
    if (first.index() == 1 && program != nullptr) {
      if (ec) {
        // The program can no longer be watched: the keeper's end alone tells.
        program_watch.reset();
        continue;
      }
      program_ended = true;
    } else if (ec) {
      co_return std::unexpected(ec.message());
    }
    seen = child.try_wait();
    if (!seen) {
      co_return std::unexpected(seen.error());
    }
    if (*seen) {
      co_return **seen;
    }
  }
}

asio::awaitable<void> read_pipe_chunks(UniqueFd pipe, std::function<void(std::string_view)> sink,
                                       std::size_t buffer_size) {
  if (!pipe) {
    co_return;
  }
  asio::readable_pipe in(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  in.assign(pipe.release(), ec);
  if (ec) {
    co_return;
  }
  std::vector<char> buffer(buffer_size);
  for (;;) {
    auto [read_ec, n] =
        co_await in.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      sink(std::string_view(buffer.data(), n));
    }
    if (read_ec) {
      co_return;
    }
  }
}

asio::awaitable<void> write_and_close(UniqueFd pipe, std::string bytes) {
  if (!pipe) {
    co_return;
  }
  asio::writable_pipe out(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  out.assign(pipe.release(), ec);
  if (ec) {
    co_return;
  }
  co_await asio::async_write(out, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<std::expected<CollectedOutput, std::string>> collect_output(Child& child) {
  co_return co_await collect_output(child, std::numeric_limits<std::size_t>::max());
}

asio::awaitable<std::expected<CollectedOutput, std::string>> collect_output(Child& child,
                                                                            std::size_t limit) {
  using namespace asio::experimental::awaitable_operators;
  CollectedOutput collected;
  auto append_to = [&collected, limit](std::string& text) {
    return [&text, &collected, limit](std::string_view chunk) {
      if (chunk.size() > limit - std::min(limit, text.size())) {
        collected.over_limit = true;
        chunk = chunk.substr(0, limit - std::min(limit, text.size()));
      }
      text.append(chunk);
    };
  };
  // Named before the wait: GCC 12 destroys a lambda made inside a co_await expression twice.
  std::function<void(std::string_view)> to_stdout = append_to(collected.stdout_bytes);
  std::function<void(std::string_view)> to_stderr = append_to(collected.stderr_bytes);
  auto status = co_await (wait_for_exit(child) &&
                          read_pipe_chunks(child.take_stdout(), std::move(to_stdout)) &&
                          read_pipe_chunks(child.take_stderr(), std::move(to_stderr)));
  if (!status) {
    co_return std::unexpected(status.error());
  }
  collected.status = *status;
  co_return collected;
}

}  // namespace nrv
