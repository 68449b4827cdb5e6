#pragma once

// The computer-control component's one way to the web app's server: JSON posts to the fixed
// computer endpoints and plain downloads of ticketed file links. Plain C++ types only; the
// coroutine form for Asio code is in transport_asio.hpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nrv/base/json.hpp"
#include "nrv/computer/cancellation.hpp"
#include "nrv/computer/url.hpp"

namespace nrv {

// The one fixed error text of an exchange ended by its cancellation token.
inline constexpr std::string_view kAborted = "aborted";

// The most an answer to a post may hold. Nothing the web app sends (a command with its text, a
// token, a saved secret) comes near it, and a server, or anything in its place, that sends more
// must not be able to fill this computer's memory: the answer is refused once it grows past the
// limit, or at once when its announced length does, and never held beyond it.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{16} << 20;
inline constexpr std::string_view kAnswerTooLarge = "the answer is larger than 16 MiB";

// The web app's computer endpoints, each a fixed absolute path on the web app's origin.
enum class Endpoint : std::uint8_t {
  Token,        // "/api/computer/token"
  CloudToken,   // "/api/computer/cloud-token"
  Poll,         // "/api/computer/poll"
  Result,       // "/api/computer/result"
  Check,        // "/api/computer/check"
  Vault,        // "/api/computer/vault"
  VoiceAttest,  // "/api/computer/voice-attest"
};

std::string_view endpoint_path(Endpoint endpoint);

// Who is asking; decides the authentication headers of a post.
struct Credential {
  enum class Kind : std::uint8_t {
    Cookie,         // "cookie": the text; "x-norvessa-desktop": "1"
    SessionBearer,  // "authorization": "Bearer <token>"; "x-norvessa-desktop": "1"
    DeviceBearer,   // "authorization": "Bearer <token>"
    CloudBearer,    // "authorization": "Bearer <token>"
  };
  Kind kind = Kind::DeviceBearer;
  std::string text;  // the cookie header text or the token; a secret, never logged

  static Credential cookie(std::string header) { return {Kind::Cookie, std::move(header)}; }
  static Credential session_bearer(std::string token) {
    return {Kind::SessionBearer, std::move(token)};
  }
  static Credential device_bearer(std::string token) {
    return {Kind::DeviceBearer, std::move(token)};
  }
  static Credential cloud_bearer(std::string token) {
    return {Kind::CloudBearer, std::move(token)};
  }
};

// One post.
struct ApiRequest {
  Credential credential;
  // Limit for the whole exchange: connecting, sending and reading the whole answer.
  std::chrono::milliseconds timeout{0};
  Json body;  // written as compact JSON with sorted keys
  // When it fires the post ends with "aborted"; absent: the post cannot be cancelled.
  std::optional<CancellationToken> cancel;
  Endpoint endpoint = Endpoint::Poll;
};

// The answer to one post, whatever its status.
struct ApiReply {
  std::uint16_t status = 0;
  // The answer parsed as one JSON value followed by nothing but white space (a key given twice
  // keeps its last value); null when the answer is empty or not JSON.
  Json body;
  // The answer's bytes as received, for callers that must look closer than the parsed value
  // (a record whose own keys repeat is malformed).
  std::string text;
};

using PostResult = std::expected<ApiReply, std::string>;
// The status of whatever response came, or why none came.
using HeadResult = std::expected<std::uint16_t, std::string>;
using DownloadResult = std::expected<std::uint64_t, std::string>;

// The transport: statuses are not judged here; every failure is a plain text.
//
// Each operation answers exactly once through `done`: on the transport's own thread, on the
// thread that cancelled, or before the call returns (a bad request, a token already fired).
// `done` must be quick and must not block: it hands the result on.
class Transport {
 public:
  using PostDone = std::move_only_function<void(PostResult)>;
  using DownloadDone = std::move_only_function<void(DownloadResult)>;

  virtual ~Transport() = default;

  // Posts to the endpoint with the credential's headers. A redirect is an answer like any
  // other: it is never followed, since the post carries credentials. An answer body of more than
  // kMaxAnswerBytes ends the post with kAnswerTooLarge, whatever its status.
  virtual void http_post(ApiRequest request, PostDone done) = 0;

  // A plain GET of `url`, unchanged and without credentials or time limit, written into the
  // open file `fd`, which is handed over (the transport closes it). A status outside 200..299
  // gives "file <status>" before any byte is written; more than `limit` bytes in all gives
  // "file too large" (a total equal to the limit is accepted). A file host's redirect to http or
  // https is followed (at most 10). A failed download leaves what was already written. The
  // answer is the number of bytes written.
  virtual void http_download(const Url& url, int fd, std::uint64_t limit, CancellationToken cancel,
                             DownloadDone done) = 0;
};

// The transport over HTTP(S) to the web app whose base URL it is built with. Every endpoint path
// replaces the base URL's path, query and fragment. Immutable once built; any number of
// exchanges may run at once from any thread. Destroying it ends every exchange still running
// with "aborted".
class HttpTransport final : public Transport {
 public:
  static std::expected<std::shared_ptr<HttpTransport>, std::string> create(Url base_url);

  ~HttpTransport() override;
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  const Url& base_url() const;

  void http_post(ApiRequest request, PostDone done) override;
  void http_download(const Url& url, int fd, std::uint64_t limit, CancellationToken cancel,
                     DownloadDone done) override;

 private:
  struct Impl;
  explicit HttpTransport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Asks whether a server answers at all: HEAD requests for any http(s) URL, without credentials,
// a redirect answered as it is and never followed. Any number of requests may run at once from
// any thread; destroying the client ends those still running with "aborted".
class HttpHeadClient {
 public:
  using HeadDone = std::move_only_function<void(HeadResult)>;

  static std::expected<std::shared_ptr<HttpHeadClient>, std::string> create();

  ~HttpHeadClient();
  HttpHeadClient(const HttpHeadClient&) = delete;
  HttpHeadClient& operator=(const HttpHeadClient&) = delete;

  // One HEAD request for the URL as it is (path and query included); `timeout` bounds the whole
  // exchange. Answers once through `done`, on the client's own thread; the body is never read.
  void http_head(const Url& url, std::chrono::milliseconds timeout, HeadDone done);

 private:
  struct Impl;
  explicit HttpHeadClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace nrv
