#include "nrv/computer/helper_runner.hpp"

#include <variant>

// At -O2 GCC 12 sees a "potential null pointer dereference" inside Asio's io_context executor
// (the executor's context pointer, never null there); it is Asio's code, not ours.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/lossy_utf8.hpp"
#include "nrv/base/text.hpp"
#include "nrv/computer/cancellation_asio.hpp"
#include "nrv/computer/process.hpp"
#include "nrv/computer/process_asio.hpp"
#include "nrv/computer/unicode_text.hpp"

namespace nrv {

namespace asio = boost::asio;

namespace {

Envelope no_answer_cut(std::string_view text) {
  return no_answer_error(truncate_chars(text, kHelperRunErrorChars));
}

// A run whose output is no acceptable reply: the helper's standard error says why, if anything.
Envelope reply_from_stderr(std::string_view stderr_bytes) {
  std::string decoded = engine_detail::utf8_lossy(stderr_bytes);
  std::string_view trimmed = trim_unicode(decoded);
  if (trimmed.empty()) {
    return no_answer_error(std::string(kHelperNoAnswer));
  }
  return no_answer_cut(trimmed);
}

}  // namespace

asio::awaitable<Envelope> run_desktop_helper(std::filesystem::path program,
                                             std::vector<std::string> arguments,
                                             HelperRunOptions options,
                                             std::chrono::milliseconds default_timeout) {
  using namespace asio::experimental::awaitable_operators;

  SpawnOptions spawn;
  spawn.program = program.string();
  spawn.args = std::move(arguments);
  spawn.stdin_mode = options.input ? Stdio::Pipe : Stdio::Null;
  spawn.stdout_mode = Stdio::Pipe;
  spawn.stderr_mode = Stdio::Pipe;
  // The child is the leader of its own group; dropping it unfinished kills the group.
  auto child = spawn_process(spawn);
  if (!child) {
    co_return no_answer_cut(child.error().message);
  }

  auto executor = co_await asio::this_coro::executor;
  if (options.input) {
    // Fed beside the wait: a helper that answers before reading everything must not block it.
    asio::co_spawn(executor, write_and_close(child->take_stdin(), std::move(*options.input)),
                   asio::detached);
  }

  asio::steady_timer timer(executor, options.timeout.value_or(default_timeout));
  // Without a token nobody else holds one, so the wait never fires.
  CancellationToken cancel = options.cancel.value_or(CancellationToken{});
  auto finished =
      co_await (collect_output(*child, options.output_limit) ||
                timer.async_wait(asio::use_awaitable) || wait_cancelled(std::move(cancel)));

  if (finished.index() == 1) {
    co_return no_answer_error(std::string(kHelperTimedOut));  // `child` drops: group killed
  }
  if (finished.index() == 2) {
    co_return no_answer_error(std::string(kHelperAborted));  // `child` drops: group killed
  }
  auto& collected = std::get<0>(finished);
  if (!collected) {
    co_return no_answer_cut(collected.error());
  }
  if (collected->over_limit) {
    co_return no_answer_error(std::string(kHelperOverLimit));
  }
  // The exit code is never looked at: a valid reply stands whatever the helper's exit.
  if (std::optional<Envelope> reply = read_envelope(collected->stdout_bytes)) {
    co_return std::move(*reply);
  }
  co_return reply_from_stderr(collected->stderr_bytes);
}

asio::awaitable<Envelope> DesktopHelperRunner::run_helper(std::vector<std::string> arguments,
                                                          HelperRunOptions options) {
  co_return co_await run_desktop_helper(program_, std::move(arguments), std::move(options),
                                        default_timeout_);
}

}  // namespace nrv
