#pragma once

// libcurl's multi interface on a thread of its own, with a second thread, started by the first
// download, that writes downloaded chunks to their files. Easy handles are made, used and freed
// on the curl thread only; other threads hand it work through a queue and wake it with
// curl_multi_wakeup.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nrv/computer/cancellation.hpp"
#include "nrv/computer/transport.hpp"

namespace nrv::transport_detail {

struct PostJob {
  std::string url;
  std::vector<std::string> header_lines;  // "name: value"
  std::string body;
  std::chrono::milliseconds timeout{0};
  std::optional<CancellationToken> cancel;
  Transport::PostDone done;
};

struct DownloadJob {
  std::string url;
  int fd = -1;  // owned from here on
  std::uint64_t limit = 0;
  CancellationToken cancel;
  Transport::DownloadDone done;
};

struct HeadJob {
  std::string url;
  std::chrono::milliseconds timeout{0};
  HttpHeadClient::HeadDone done;
};

// A handle on the process's one curl thread. Letting a handle go answers "aborted" to the
// exchanges still running through it, and returns once none of them can call back; the thread
// ends with the last handle.
class CurlEngine {
 public:
  static std::expected<std::unique_ptr<CurlEngine>, std::string> start();

  // Told of each sleep of the curl thread: how long curl's next timer allows (empty: no timer, so
  // only a socket or a wake-up ends it) and how many exchanges are running.
  using WaitObserver =
      std::function<void(std::optional<std::chrono::milliseconds> timeout, std::size_t running)>;
  // An engine with a curl thread of its own whose sleeps are watched, for tests.
  static std::expected<std::unique_ptr<CurlEngine>, std::string> start_watched(
      WaitObserver observe_wait);

  ~CurlEngine();
  CurlEngine(const CurlEngine&) = delete;
  CurlEngine& operator=(const CurlEngine&) = delete;

  void post(PostJob job);
  void download(DownloadJob job);
  void head(HeadJob job);

  struct State;

 private:
  explicit CurlEngine(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
  std::uint64_t owner_;
};

// The client's text for a failed exchange: curl's detailed message when it gave one.
std::string curl_error_text(int code, const char* detail);

// The answer parsed as one JSON value followed only by white space; null otherwise.
Json parse_answer(const std::string& text);

}  // namespace nrv::transport_detail
