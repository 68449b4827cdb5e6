#pragma once

// libcurl's multi interface on a thread of its own, with a second thread that writes downloaded
// chunks to their files. Easy handles are made, used and freed on the curl thread only; other
// threads hand it work through a queue and wake it with curl_multi_wakeup.

#include <cstdint>
#include <expected>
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

class CurlEngine {
 public:
  static std::expected<std::unique_ptr<CurlEngine>, std::string> start();
  ~CurlEngine();
  CurlEngine(const CurlEngine&) = delete;
  CurlEngine& operator=(const CurlEngine&) = delete;

  void post(PostJob job);
  void download(DownloadJob job);
  void head(HeadJob job);

  struct State;

 private:
  explicit CurlEngine(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The client's text for a failed exchange: curl's detailed message when it gave one.
std::string curl_error_text(int code, const char* detail);

// The answer parsed as one JSON value followed only by white space; null otherwise.
Json parse_answer(const std::string& text);

}  // namespace nrv::transport_detail
