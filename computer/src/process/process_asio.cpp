// GCC 12 at -O2 reports null dereferences inside Asio's inlined executor and scheduler code
// that cannot happen (the pointers are checked on every path that reaches them).
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include "nrv/computer/process_asio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <limits>
#include <system_error>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/asio/write.hpp>

namespace nrv {

namespace asio = boost::asio;

asio::awaitable<std::expected<ExitStatus, std::string>> wait_for_exit(Child& child) {
  auto seen = child.try_wait();
  if (!seen) {
    co_return std::unexpected(seen.error());
  }
  if (*seen) {
    co_return **seen;
  }
  // A copy of the pidfd, so the watch can close its own descriptor whatever the child does.
  const int fd = fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 3);
  if (fd < 0) {
    co_return std::unexpected(std::system_category().message(errno));
  }
  asio::posix::stream_descriptor watch(co_await asio::this_coro::executor, fd);
  for (;;) {
    auto [ec] = co_await watch.async_wait(asio::posix::descriptor_base::wait_read,
                                          asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) {
      throw boost::system::system_error(ec);
    }
    if (ec) {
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
