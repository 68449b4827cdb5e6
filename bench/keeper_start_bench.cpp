// The start of a program under a keeper, to its end: `/bin/true` run under a keeper, waited for
// and reaped, beside the same program started directly. The argument is extra memory this
// process holds and has touched, in MiB: the application with its web views is about 200 MiB,
// and a start that copied this process's page tables would grow with it.

#include <sys/wait.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <benchmark/benchmark.h>

#include "nrv/computer/process.hpp"

namespace {

void run_true(bool keeper) {
  nrv::SpawnOptions options;
  options.program = "/bin/true";
  options.stdout_mode = nrv::Stdio::Null;
  options.stderr_mode = nrv::Stdio::Null;
  options.keeper = keeper;
  auto child = nrv::spawn_process(options);
  if (!child) {
    throw std::runtime_error("start failed: " + child.error().message);
  }
  siginfo_t info{};
  waitid(P_PIDFD, static_cast<id_t>(child->pidfd()), &info, WEXITED | WNOWAIT);
}

void start_to_end(benchmark::State& state, bool keeper) {
  std::vector<char> ballast(static_cast<std::size_t>(state.range(0)) * 1024 * 1024);
  std::memset(ballast.data(), 1, ballast.size());
  benchmark::DoNotOptimize(ballast.data());
  for (auto _ : state) {
    run_true(keeper);
  }
}

void BM_StartUnderKeeper(benchmark::State& state) { start_to_end(state, true); }
void BM_StartDirectly(benchmark::State& state) { start_to_end(state, false); }

BENCHMARK(BM_StartUnderKeeper)->Arg(0)->Arg(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StartDirectly)->Arg(0)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace
