// GCC 12 at -O2 reports null dereferences inside Asio's inlined executor and scheduler code
// that cannot happen (the pointers are checked on every path that reaches them).
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "nrv/computer/cancellation_asio.hpp"
#include "nrv/computer/process_asio.hpp"
#include "nrv/computer/terminal_asio.hpp"

namespace nrv {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// One reader task as the run sees it. Shared by the run and the task, so the cancellation signal
// outlives every operation connected to it.
struct Reader {
  explicit Reader(const asio::any_io_executor& executor)
      : finished(executor, asio::steady_timer::time_point::max()) {}
  asio::cancellation_signal cancel;
  bool done = false;
  asio::steady_timer finished;  // cancelled when the task ends, to wake a waiting run
};
using Readers = std::array<std::shared_ptr<Reader>, 2>;

struct TimedOut {};
struct Stopped {};

asio::awaitable<void> reader_task(UniqueFd pipe, std::shared_ptr<SharedOutputCapture> capture,
                                  std::shared_ptr<Reader> reader) {
  struct MarkDone {
    Reader& reader;
    ~MarkDone() {
      reader.done = true;
      reader.finished.cancel();
    }
  } mark{*reader};
  co_await read_pipe(std::move(pipe), std::move(capture));
}

// Ends when the reader has finished, or when the wait itself is cancelled.
asio::awaitable<void> reader_finished(std::shared_ptr<Reader> reader) {
  if (!reader->done) {
    co_await reader->finished.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> sleep_until(Clock::time_point when) {
  asio::steady_timer timer(co_await asio::this_coro::executor, when);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<TimedOut> time_limit(Clock::duration limit) {
  co_await sleep_until(Clock::now() + limit);
  co_return TimedOut{};
}

asio::awaitable<Stopped> stop_fired(CancellationToken stop) {
  co_await wait_cancelled(std::move(stop));
  co_return Stopped{};
}

// Ends the command's process tree: the shell runs under a keeper that ends every process below
// it, whatever groups or sessions they made.
void kill_process_tree(Child& child) { child.kill_tree(); }

// The second kill, for what slipped through the first; the keeper stays unreaped until then, so
// its group id cannot be reused in between.
void kill_tree_later(Child& child, std::chrono::milliseconds delay) {
  child.kill_tree_later(delay);
}

void start_reader(const asio::any_io_executor& executor, UniqueFd pipe,
                  const std::shared_ptr<SharedOutputCapture>& capture,
                  const std::shared_ptr<Reader>& reader) {
  asio::co_spawn(executor, reader_task(std::move(pipe), capture, reader),
                 asio::bind_cancellation_slot(reader->cancel.slot(), asio::detached));
}

// Kills the tree when the run is left before it has decided how it ended: its caller cancelled
// it (the step's deadline won a race) or dropped it. No command keeps running after its step was
// reported stopped.
class AbandonGuard {
 public:
  AbandonGuard(Child& child, std::chrono::milliseconds second_kill_delay,
               asio::any_io_executor executor, Readers readers)
      : child_(child),
        second_kill_delay_(second_kill_delay),
        executor_(std::move(executor)),
        readers_(std::move(readers)) {}
  AbandonGuard(const AbandonGuard&) = delete;
  AbandonGuard& operator=(const AbandonGuard&) = delete;
  ~AbandonGuard() {
    if (!armed_) {
      return;
    }
    kill_process_tree(child_);
    kill_tree_later(child_, second_kill_delay_);
    // Posted rather than emitted here: while the runtime shuts down, the readers' operations may
    // already be gone, and a posted handler is then dropped unrun.
    asio::post(executor_, [readers = readers_] {
      for (const auto& reader : readers) {
        reader->cancel.emit(asio::cancellation_type::terminal);
      }
    });
  }
  void disarm() { armed_ = false; }

 private:
  Child& child_;
  std::chrono::milliseconds second_kill_delay_;
  asio::any_io_executor executor_;
  Readers readers_;
  bool armed_ = true;
};

asio::awaitable<EngineOutcome> run_on_strand(RunCommandArgs args, Platform platform,
                                             CancellationToken stop, TerminalTimings timings) {
  const std::uint16_t limit = args.timeout_seconds.value_or(kDefaultCommandTimeoutSeconds);
  const std::filesystem::path folder = resolve_command_folder(args.cwd, command_home_folder());
  const std::string cwd = folder.string();
  std::error_code folder_error;
  // A NUL byte cannot be part of a real path (the check would look at the text before it).
  if (cwd.find('\0') != std::string::npos || !std::filesystem::is_directory(folder, folder_error)) {
    co_return missing_folder_outcome(cwd);
  }

  ShellInvocation shell = shell_invocation(platform, args.command, shell_variable());
  SpawnOptions options;
  options.program = shell.program;
  options.args = std::move(shell.args);
  options.cwd = folder;
  options.second_kill_delay = timings.second_kill_delay;
  options.keeper = true;
  auto spawned = spawn_process(options);
  if (!spawned) {
    co_return start_failure_outcome(shell.program, spawned.error(), cwd);
  }
  Child child = std::move(*spawned);

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto out_capture = std::make_shared<SharedOutputCapture>(kStdoutCaptureChars, kStdoutHeadChars);
  auto err_capture = std::make_shared<SharedOutputCapture>(kStderrCaptureChars, kStderrHeadChars);
  const Readers readers{std::make_shared<Reader>(executor), std::make_shared<Reader>(executor)};
  start_reader(executor, child.take_stdout(), out_capture, readers[0]);
  start_reader(executor, child.take_stderr(), err_capture, readers[1]);
  AbandonGuard guard(child, timings.second_kill_delay, executor, readers);

  CommandRunEnd end;
  end.platform = platform;
  end.timeout_seconds = limit;
  end.cwd = cwd;

  auto first =
      co_await (wait_for_exit(child) || time_limit(timings.second * limit) || stop_fired(stop));
  if (first.index() == 0) {
    auto& waited = std::get<0>(first);
    if (waited) {
      end.exited = true;
      end.exit_code = waited->code;
    } else {
      end.wait_error = waited.error();
    }
  } else if (first.index() == 1 && child.program_ended()) {
    // The program ended by itself before the limit, but its keeper had not followed (something
    // the program left running holds it stopped): the answer is the program's own end.
    auto followed =
        co_await (wait_for_exit(child) || sleep_until(Clock::now() + timings.kill_wait));
    if (followed.index() == 0) {
      auto& waited = std::get<0>(followed);
      if (waited) {
        end.exited = true;
        end.exit_code = waited->code;
      } else {
        end.wait_error = waited.error();
      }
    } else {
      end.timed_out = true;
    }
  } else if (first.index() == 1) {
    end.timed_out = true;
  }

  if (end.exited || end.wait_error) {
    // One budget for both readers; a reader still busy afterwards (a background process holds
    // the pipe) goes on detached and its later text is not reported.
    const auto budget_end = Clock::now() + timings.reader_budget;
    co_await (reader_finished(readers[0]) || sleep_until(budget_end));
    co_await (reader_finished(readers[1]) || sleep_until(budget_end));
  } else {
    kill_process_tree(child);
    kill_tree_later(child, timings.second_kill_delay);
    auto ended = co_await (wait_for_exit(child) || sleep_until(Clock::now() + timings.kill_wait));
    if (ended.index() == 0) {
      if (auto& waited = std::get<0>(ended); waited) {
        end.exit_code = waited->code;
      }
    }
    for (const auto& reader : readers) {
      reader->cancel.emit(asio::cancellation_type::terminal);
    }
  }
  guard.disarm();
  // Known once the keeper was seen to end: by the wait for the exit, or after the kill.
  end.keeper_lost = child.keeper_lost();

  {
    std::lock_guard lock(out_capture->mutex);
    end.out = finish_capture(out_capture->capture);
  }
  {
    std::lock_guard lock(err_capture->mutex);
    end.err = finish_capture(err_capture->capture);
  }
  co_return compose_command_outcome(end);
}

}  // namespace

asio::awaitable<void> read_pipe(UniqueFd pipe, std::shared_ptr<SharedOutputCapture> capture) {
  std::string carry;
  co_await read_pipe_chunks(
      std::move(pipe),
      [&carry, &capture](std::string_view chunk) {
        const std::string text = decode_utf8_chunk(carry, chunk);
        std::lock_guard lock(capture->mutex);
        capture_push(capture->capture, text);
      },
      kPipeReadSize);
  // An unfinished sequence at the very end of the stream is dropped with the carry.
}

asio::awaitable<EngineOutcome> run_shell_command(RunCommandArgs args, Platform platform,
                                                 CancellationToken stop, TerminalTimings timings) {
  // The run, its readers and its timers share one strand, whatever threads the runtime has.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(
      strand, run_on_strand(std::move(args), platform, std::move(stop), timings),
      asio::use_awaitable);
}

}  // namespace nrv
