// Output capture of run_command under a flood: a command writes N bytes of text to standard
// output. Compared with the same stream drained by `cat > /dev/null`.
// Counters: bytes_per_second, and peak_rss_mib, this process's peak resident memory after the
// run (sizes run smallest first, so a peak that grew with the output would show).
// Both run their login shell with an empty HOME of their own: the user's profile scripts would
// add their own start to both sides and hide the capture's cost.

// GCC 12 at -O2 reports null dereferences inside Asio's inlined executor and scheduler code
// that cannot happen (the pointers are checked on every path that reaches them).
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "nrv/computer/output_capture.hpp"
#include "nrv/computer/process.hpp"
#include "nrv/computer/process_asio.hpp"
#include "nrv/computer/terminal.hpp"
#include "nrv/computer/terminal_asio.hpp"

namespace {

namespace asio = boost::asio;

// The streams: 0, log lines, mostly ASCII with a few accented letters and a check mark; 1, dense
// many-byte text (a non-ASCII character every few bytes), the capture's hardest case.
std::string line_of(std::int64_t kind) {
  return kind == 0 ? "2026-12-01 12:00:00 INFO Gr\xC3\xBC\xC3\x9F"
                     "e: step \xE2\x9C\x93 finished in 0.25 s"
                   : "\xC3\xBC\xC3\x9F \xE2\x9C\x93\xE2\x82\xAC \xF0\x9F\x98\x80 \xD0\xB4\xD0\xB0 "
                     "\xE4\xB8\xAD\xE6\x96\x87";
}

std::string producer(std::int64_t bytes, std::int64_t kind) {
  return "yes '" + line_of(kind) + "' | head -c " + std::to_string(bytes);
}

// HOME is an empty folder while it lives; the old value comes back after.
class OwnHome {
 public:
  OwnHome() {
    std::string folder =
        (std::filesystem::temp_directory_path() / "nrv-bench-home-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) {
      throw std::runtime_error("no temporary folder for HOME");
    }
    folder_ = folder;
    if (const char* old = std::getenv("HOME"); old != nullptr) {
      old_ = old;
    }
    ::setenv("HOME", folder_.c_str(), 1);
  }
  ~OwnHome() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  OwnHome(const OwnHome&) = delete;
  OwnHome& operator=(const OwnHome&) = delete;

 private:
  std::filesystem::path folder_;
  std::optional<std::string> old_;
};

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_RunCommandCapture(benchmark::State& state) {
  const std::int64_t bytes = state.range(0);
  nrv::RunCommandArgs args;
  args.command = producer(bytes, state.range(1));
  args.timeout_seconds = 300;
  OwnHome home;
  for (auto _ : state) {
    asio::io_context io;
    auto outcome = asio::co_spawn(
        io, nrv::run_shell_command(args, nrv::Platform::Linux, nrv::CancellationToken{}),
        asio::use_future);
    io.run();
    const nrv::EngineOutcome result = outcome.get();
    if (result.is_error) {
      state.SkipWithError(result.text.c_str());
      return;
    }
    benchmark::DoNotOptimize(result.text.data());
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_RunCommandCapture)
    ->Args({64LL << 20, 0})
    ->Args({1LL << 30, 0})
    ->Args({1LL << 30, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

void BM_CatToDevNull(benchmark::State& state) {
  const std::int64_t bytes = state.range(0);
  // The same shell as run_command uses, so only the reader differs.
  auto shell = nrv::shell_invocation(nrv::Platform::Linux,
                                     producer(bytes, state.range(1)) + " | cat > /dev/null",
                                     nrv::shell_variable());
  nrv::SpawnOptions options;
  options.program = shell.program;
  options.args = shell.args;
  OwnHome home;
  for (auto _ : state) {
    asio::io_context io;
    auto child = nrv::spawn_process(options);
    if (!child) {
      state.SkipWithError(child.error().message.c_str());
      return;
    }
    auto status = asio::co_spawn(io, nrv::collect_output(*child), asio::use_future);
    io.run();
    benchmark::DoNotOptimize(status.get());
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_CatToDevNull)
    ->Args({1LL << 30, 0})
    ->Args({1LL << 30, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// The capture alone: decoding and keeping 16 KiB reads, no pipe.
void BM_DecodeAndPush(benchmark::State& state) {
  std::string chunk;
  while (chunk.size() < nrv::kPipeReadSize) {
    chunk += line_of(state.range(0)) + "\n";
  }
  chunk.resize(nrv::kPipeReadSize);  // cuts a character: the carry is used too
  nrv::OutputCapture capture;
  capture.cap = 60'000;
  capture.head_cap = 18'000;
  std::string carry;
  for (auto _ : state) {
    nrv::capture_push(capture, nrv::decode_utf8_chunk(carry, chunk));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(chunk.size()));
  benchmark::DoNotOptimize(nrv::finish_capture(capture));
}
BENCHMARK(BM_DecodeAndPush)->Arg(0)->Arg(1);

}  // namespace
