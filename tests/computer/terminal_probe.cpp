// One run of run_command by its owner, for tests that run it as another user: the command is run
// with a time limit of one second, a short one that ends the run ("timeout"), a long one that
// leaves that to the stop token ("stop"), or a long one and no stop, so that the run ends as the
// command does ("none"); the run goes on (or is stopped) once the file given holds the number of
// lines given (the command writes them when everything it attacks with is in place). Prints the
// outcome as one JSON line, then stays, still owning what it started, until its standard input
// ends.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "nrv/base/json.hpp"
#include "nrv/computer/terminal_asio.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A safety net for a command that never gets ready, not a measured time.
constexpr auto kReadyLimit = 10s;

std::size_t lines_in(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) {
    ++count;
  }
  return count;
}

bool ready(const std::filesystem::path& file, std::size_t lines) { return lines_in(file) >= lines; }

asio::awaitable<void> stop_when_ready(std::filesystem::path file, std::size_t lines,
                                      nrv::CancellationToken stop) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto end = std::chrono::steady_clock::now() + kReadyLimit;
  while (!ready(file, lines) && std::chrono::steady_clock::now() < end) {
    timer.expires_after(2ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  stop.cancel();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(
        stderr,
        "usage: terminal_probe <ready file> <lines> <timeout|stop|none> <command> <keeper>\n");
    return 2;
  }
  // The keeper of the caller's choosing: a copy the probe's user can reach.
  nrv::set_keeper_program(argv[5]);
  const std::filesystem::path ready_file = argv[1];
  const auto lines = static_cast<std::size_t>(std::atol(argv[2]));
  const std::string end = argv[3];
  nrv::RunCommandArgs args;
  args.command = argv[4];
  args.timeout_seconds = 1;
  nrv::TerminalTimings timings;
  // A short second for the time limit to end the run; a long one when the stop token must, or
  // nothing.
  timings.second = end == "timeout" ? 100ms : 60s;
  nrv::CancellationToken stop;

  asio::io_context io;
  std::optional<nrv::EngineOutcome> outcome;
  asio::co_spawn(io, nrv::run_shell_command(args, nrv::Platform::Linux, stop, timings),
                 [&](std::exception_ptr, nrv::EngineOutcome value) { outcome = std::move(value); });
  if (end == "stop") {
    asio::co_spawn(io, stop_when_ready(ready_file, lines, stop), asio::detached);
  } else {
    // The runtime is held still until the command is ready, so that a slow start cannot let the
    // limit pass first (the passed limit fires as soon as it runs again), and the run sees nothing
    // of the command before.
    while (io.poll() > 0) {
    }
    const auto limit = std::chrono::steady_clock::now() + kReadyLimit;
    while (!ready(ready_file, lines) && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(2ms);
    }
  }
  while (!outcome && io.run_one() > 0) {
  }
  if (!outcome) {
    return 1;
  }
  const nrv::Json line{{"text", outcome->text},
                       {"is_error", outcome->is_error},
                       {"structured", outcome->structured.value_or(nullptr)}};
  std::cout << nrv::write_json(line) << std::endl;
  // Still the owner of the run's keeper while the caller looks: an owner that ends makes its
  // keepers end what they keep.
  for (char c = 0; std::cin.get(c);) {
  }
  return 0;
}
