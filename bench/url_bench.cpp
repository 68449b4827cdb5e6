// URL parsing over every input of the WHATWG URL vectors, beside a plain copy of the same
// strings: the copy is the floor that one allocation per URL costs.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "nrv/computer/url.hpp"

namespace {

// One test vector: the raw input text and, when the vector names a base that itself parses, that
// base already parsed, so the timed loop parses only the input.
struct Input {
  std::string text;
  std::optional<nrv::Url> base;
};

const std::vector<Input>& inputs() {
  // Built once on the first call and kept for the life of the process; aborts when the vectors
  // file under NRV_TESTDATA_DIR cannot be read, since both benchmarks need it.
  static const std::vector<Input> all = [] {
    const std::string path = std::string(NRV_TESTDATA_DIR) + "/whatwg-url/urltestdata.json";
    std::ifstream file(path, std::ios::binary);
    if (!file) {
      std::fprintf(stderr, "url_bench: cannot read %s\n", path.c_str());
      std::abort();
    }
    std::ostringstream text;
    text << file.rdbuf();
    std::vector<Input> list;
    for (const auto& test : nlohmann::json::parse(text.str())) {
      // Entries that are not objects are skipped; a base that fails to parse leaves the input with
      // no base, so it is then parsed on its own.
      if (!test.is_object()) continue;
      Input input{test.at("input").get<std::string>(), std::nullopt};
      if (test.contains("base") && test.at("base").is_string()) {
        if (auto base = nrv::Url::parse(test.at("base").get<std::string>())) input.base = *base;
      }
      list.push_back(std::move(input));
    }
    return list;
  }();
  return all;
}

void count_items(benchmark::State& state) {
  // Both benchmarks report the same item and byte totals per iteration, so their rates compare
  // directly with the copy as the floor.
  std::size_t bytes = 0;
  for (const Input& input : inputs()) bytes += input.text.size();
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(inputs().size()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

void BM_url_parse(benchmark::State& state) {
  for (auto _ : state) {
    for (const Input& input : inputs()) {
      auto url =
          input.base ? nrv::Url::parse(input.text, *input.base) : nrv::Url::parse(input.text);
      benchmark::DoNotOptimize(url);
    }
  }
  count_items(state);
}
BENCHMARK(BM_url_parse);

void BM_url_plain_copy(benchmark::State& state) {
  for (auto _ : state) {
    for (const Input& input : inputs()) {
      std::string copy = input.text;
      benchmark::DoNotOptimize(copy);
    }
  }
  count_items(state);
}
BENCHMARK(BM_url_plain_copy);

}  // namespace
