// Posts and downloads through the HTTP transport against the fake web API server on 127.0.0.1.
// A 4,000,000-byte post should take a few milliseconds, not the second that curl waits for a
// "100 Continue" when it is allowed to ask for one.

#include <benchmark/benchmark.h>

#include <fcntl.h>

#include <fstream>
#include <future>
#include <string>

#include "nrv/computer/transport.hpp"
#include "nrv/test/fake_api_server.hpp"
#include "nrv/test/temp_dir.hpp"

namespace {

using nrv::test::Answer;
using nrv::test::FakeApiServer;

std::shared_ptr<nrv::HttpTransport> transport_for(const FakeApiServer& server) {
  return *nrv::HttpTransport::create(*nrv::Url::parse(server.base_url()));
}

void BM_transport_post(benchmark::State& state) {
  FakeApiServer server;
  server.set_fallback("result", Answer::json(200, nrv::Json::object()));
  auto transport = transport_for(server);
  auto size = static_cast<std::size_t>(state.range(0));
  nrv::ApiRequest request;
  request.endpoint = nrv::Endpoint::Result;
  request.credential = nrv::Credential::device_bearer(std::string(FakeApiServer::kDeviceToken));
  request.timeout = std::chrono::seconds(30);
  request.body = {{"data", std::string(size > 11 ? size - 11 : 0, 'x')}};  // `size` bytes in all
  for (auto _ : state) {
    std::promise<nrv::PostResult> answered;
    auto future = answered.get_future();
    transport->http_post(request,
                         [&](nrv::PostResult result) { answered.set_value(std::move(result)); });
    auto result = future.get();
    if (!result || result->status != 200) {
      state.SkipWithError("post failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_transport_post)
    ->Arg(100)
    ->Arg(4'000'000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The process's resident memory now and at its peak, in MiB (/proc/self/status).
std::pair<double, double> resident_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  double now = 0;
  double peak = 0;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) {
      now = std::stod(line.substr(6)) / 1024;
    } else if (line.starts_with("VmHWM:")) {
      peak = std::stod(line.substr(6)) / 1024;
    }
  }
  return {now, peak};
}

// A poll answered with a body of range(0) bytes, its length announced (range(1) 0) or not (1):
// how far the process's peak memory rises above what it held before. Run it alone
// (--benchmark_filter=large_answer), since the peak is the whole process's.
void BM_transport_large_answer(benchmark::State& state) {
  FakeApiServer server;
  Answer answer = Answer::bytes(200, static_cast<std::uint64_t>(state.range(0)));
  if (state.range(1) != 0) {
    answer.chunked();
  }
  server.set_fallback("poll", answer);
  auto transport = transport_for(server);
  nrv::ApiRequest request;
  request.endpoint = nrv::Endpoint::Poll;
  request.credential = nrv::Credential::device_bearer(std::string(FakeApiServer::kDeviceToken));
  request.timeout = std::chrono::seconds(60);
  request.body = nrv::Json::object();
  const double idle = resident_mib().first;
  bool refused = false;
  for (auto _ : state) {
    std::promise<nrv::PostResult> answered;
    auto future = answered.get_future();
    transport->http_post(request,
                         [&](nrv::PostResult result) { answered.set_value(std::move(result)); });
    refused = !future.get().has_value();
  }
  state.counters["peak_above_idle_MiB"] = resident_mib().second - idle;
  state.counters["refused"] = refused ? 1 : 0;
}
BENCHMARK(BM_transport_large_answer)
    ->Args({150'000'000, 0})
    ->Args({150'000'000, 1})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_transport_download(benchmark::State& state) {
  FakeApiServer server;
  auto length = static_cast<std::uint64_t>(state.range(0));
  server.set_fallback("file", Answer::bytes(200, length));
  auto transport = transport_for(server);
  nrv::test::TempDir folder;
  auto url = *nrv::Url::parse(server.file_url("nrvt1_bench"));
  int n = 0;
  for (auto _ : state) {
    auto path = folder / ("f" + std::to_string(n++));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    std::promise<nrv::DownloadResult> answered;
    auto future = answered.get_future();
    transport->http_download(url, fd, length, {}, [&](nrv::DownloadResult result) {
      answered.set_value(std::move(result));
    });
    if (future.get() != length) {
      state.SkipWithError("download failed");
      break;
    }
    state.PauseTiming();
    std::filesystem::remove(path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * length));
}
BENCHMARK(BM_transport_download)->Arg(64 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
