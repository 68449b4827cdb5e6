/*
 * Times nrv::truncate_chars on a long text of mixed one- and two-byte UTF-8 characters, and
 * nrv::js_number_text on five doubles of very different magnitudes.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "nrv/base/js.hpp"
#include "nrv/base/text.hpp"

namespace {

void BM_truncate_chars(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 10'000; ++i) {
    text += "héllo wörld ";
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(nrv::truncate_chars(text, 50'000));
  }
  // Counts the whole 140,000-byte input per iteration (10,000 copies of a 14-byte piece), not only
  // the part that is kept.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_truncate_chars);

void BM_js_number_text(benchmark::State& state) {
  const double values[] = {0.1, 1.5e-7, 123456789.0, 1e300, 9.3e18};
  for (auto _ : state) {
    for (double v : values) {
      benchmark::DoNotOptimize(nrv::js_number_text(v));
    }
  }
}
BENCHMARK(BM_js_number_text);

}  // namespace
