// download_file of 1 GiB from the fake web API server into a temporary Downloads folder: the
// memory the whole process holds at its peak must not grow with the file. The counters give the
// resident size before the download and its peak during it (VmHWM, reset before each run).

#include <benchmark/benchmark.h>

#include <fstream>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "nrv/computer/file_download.hpp"
#include "nrv/computer/tool_args.hpp"
#include "nrv/computer/transport.hpp"
#include "nrv/test/fake_api_server.hpp"
#include "nrv/test/temp_dir.hpp"

namespace {

using nrv::test::Answer;
using nrv::test::FakeApiServer;

constexpr std::uint64_t kFileBytes = 1ULL << 30;
const std::string kTicket = "nrvt1_BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";

// A field of /proc/self/status in kiB ("VmRSS", "VmHWM").
double status_mib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      return std::stod(line.substr(field.size() + 1)) / 1024.0;
    }
  }
  return -1;
}

// Makes the next VmHWM reading the peak from now on.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_download_file_1GiB(benchmark::State& state) {
  FakeApiServer server;
  server.set_fallback("file", Answer::bytes(200, kFileBytes));
  auto transport = *nrv::HttpTransport::create(*nrv::Url::parse(server.base_url()));
  nrv::test::TempDir home;
  std::string link =
      "http://localhost:" + std::to_string(server.port()) + "/api/computer/file?t=" + kTicket;
  auto args = nrv::decode_download_file(nrv::Json{{"url", link}, {"file_name", "big.bin"}});
  boost::asio::io_context io;
  double before = 0;
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(home.path() / "Downloads");
    before = status_mib("VmRSS");
    reset_peak();
    state.ResumeTiming();

    std::optional<nrv::ToolOutcome> outcome;
    nrv::CancellationToken stop;
    boost::asio::co_spawn(io,
                          nrv::run_download_file(*args,
                                                 nrv::DownloadStep{
                                                     .transport = transport,
                                                     .downloads_dir = home.path() / "Downloads",
                                                     .deadline = stop.child_token(),
                                                     .stop = stop,
                                                 }),
                          [&](std::exception_ptr, nrv::ToolOutcome result) { outcome = result; });
    io.restart();
    io.run();

    peak = status_mib("VmHWM");
    if (!outcome || !std::holds_alternative<nrv::EngineOutcome>(*outcome)) {
      state.SkipWithError("download failed");
      break;
    }
  }
  state.counters["rss_before_MiB"] = before;
  state.counters["peak_rss_MiB"] = peak;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_download_file_1GiB)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
