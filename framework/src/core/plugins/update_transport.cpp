/*
 * Carries the updater's two HTTPS requests over libcurl: fetch_text gathers a small answer into
 * memory, and download_to streams a package into a descriptor the caller opened. Both take a
 * handle set up by make_handle, then attach a write callback and a sink struct that the callback
 * fills and marks when it refuses a chunk. After curl_easy_perform returns, the sink's marks are
 * read before curl's own code, because a refusing callback also ends the transfer with a generic
 * write error and the mark names the real reason. The unique_ptr frees the handle on every return.
 */
#include "core/plugins/update_transport.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string_view>

namespace nrv::framework::detail {
namespace {

// Lets EasyHandle free the handle on each early return of the callers.
struct EasyDeleter {
  void operator()(CURL* handle) const { ::curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

// Each redirect must also be https, by the redirect protocol list set in make_handle.
constexpr long kMaxRedirects = 5;

std::expected<EasyHandle, std::string> make_handle(const std::string& url,
                                                   const TransportOptions& options) {
  // A function-local static, so curl_global_init runs once, on the first call, and the language
  // makes that first run thread-safe; a failure is remembered and never retried.
  static const bool initialised = ::curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) {
    return std::unexpected(std::string("the HTTP library could not start"));
  }
  EasyHandle handle(::curl_easy_init());
  if (!handle) {
    return std::unexpected(std::string("the HTTP library could not start"));
  }
  // Both requests share these: https only for the first address and every redirect, no signals for
  // timeouts (they run off the main thread), loopback addresses never through a proxy, and the
  // connect timeout in milliseconds.
  CURL* h = handle.get();
  ::curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  ::curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  ::curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  ::curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  ::curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  ::curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  ::curl_easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  ::curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_timeout.count()));
  // An empty user agent leaves curl's default in place.
  if (!options.user_agent.empty()) {
    ::curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
  }
  // CURL_BLOB_COPY makes curl keep its own copy of the PEM bytes, so the pointer only has to live
  // through this setopt call.
  if (options.trusted_certificates) {
    curl_blob blob{};
    blob.data = const_cast<char*>(options.trusted_certificates->data());
    blob.len = options.trusted_certificates->size();
    blob.flags = CURL_BLOB_COPY;
    ::curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  }
  return handle;
}

// over tells the caller that write_text refused a chunk for the limit, not that the network
// failed.
struct TextSink {
  std::string body;
  std::size_t limit = 0;
  bool over = false;
};

// Returning 0 makes curl abort the transfer. With a limit of 100 and 90 bytes held, a 20-byte
// chunk gives 110 > 100 and is refused whole, so the body never passes the limit.
size_t write_text(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<TextSink*>(user);
  const std::size_t bytes = size * count;
  if (sink->body.size() + bytes > sink->limit) {
    sink->over = true;
    return 0;
  }
  sink->body.append(data, bytes);
  return bytes;
}

// handle lets write_file read the status mid-transfer; over, bad_status and write_error each
// record a different reason the callback stopped.
struct FileSink {
  CURL* handle = nullptr;
  int fd = -1;
  std::uint64_t written = 0;
  std::uint64_t limit = 0;
  bool over = false;
  bool bad_status = false;
  int write_error = 0;
};

// The status is checked on every chunk, so the body of a non-200 answer, such as an error page, is
// never written into the package file.
size_t write_file(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<FileSink*>(user);
  long status = 0;
  ::curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    sink->bad_status = true;
    return 0;
  }
  const std::size_t bytes = size * count;
  if (sink->written + bytes > sink->limit) {
    sink->over = true;
    return 0;
  }
  // write may take fewer bytes than asked or be interrupted; the loop retries after EINTR and
  // carries on after short writes until the whole chunk is on disk.
  std::size_t done = 0;
  while (done < bytes) {
    const ssize_t n = ::write(sink->fd, data + done, bytes - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      sink->write_error = errno;
      return 0;
    }
    done += static_cast<std::size_t>(n);
  }
  sink->written += bytes;
  return bytes;
}

// "300 ms", "60 s".
std::string duration_text(std::chrono::milliseconds duration) {
  // Whole seconds read as seconds, anything else as milliseconds: 60000 gives "60 s", 1500 gives
  // "1500 ms".
  return duration.count() % 1000 == 0 ? fmt::format("{} s", duration.count() / 1000)
                                      : fmt::format("{} ms", duration.count());
}

}  // namespace

// Any status is returned as is; only a transport failure or an oversized body is an error here,
// and read_feed decides what each status means.
std::expected<FeedAnswer, std::string> fetch_text(const std::string& url, std::size_t body_limit,
                                                  const TransportOptions& options) {
  auto handle = make_handle(url, options);
  if (!handle) {
    return std::unexpected(handle.error());
  }
  CURL* h = handle->get();
  TextSink sink;
  sink.limit = body_limit;
  ::curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.request_timeout.count()));
  ::curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_text);
  ::curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  const CURLcode code = ::curl_easy_perform(h);
  // Checked before code, since a refused chunk also makes curl_easy_perform fail.
  if (sink.over) {
    return std::unexpected(fmt::format("the update feed answered more than {} bytes", body_limit));
  }
  if (code != CURLE_OK) {
    return std::unexpected(fmt::format("{}: {}", url, ::curl_easy_strerror(code)));
  }
  FeedAnswer answer;
  ::curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(sink.body);
  return answer;
}

std::expected<void, std::string> download_to(const std::string& url, int fd,
                                             std::uint64_t byte_limit,
                                             const TransportOptions& options) {
  auto handle = make_handle(url, options);
  if (!handle) {
    return std::unexpected(handle.error());
  }
  CURL* h = handle->get();
  FileSink sink;
  sink.handle = h;
  sink.fd = fd;
  sink.limit = byte_limit;
  // Stalled: under one byte a second for the whole stall time.
  ::curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  ::curl_easy_setopt(
      h, CURLOPT_LOW_SPEED_TIME,
      static_cast<long>(std::max<std::int64_t>(1, options.stall_timeout.count() / 1000)));
  // A server that sends just enough to pass that floor would otherwise hold the download, and
  // the one install that may run at a time, for as long as it likes.
  ::curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.download_deadline.count()));
  ::curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_file);
  ::curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // Which limit ended a timed-out download is told by curl's own words for it, not by our clock:
  // curl's clock and ours need not agree to the millisecond.
  std::array<char, CURL_ERROR_SIZE> curl_error{};
  ::curl_easy_setopt(h, CURLOPT_ERRORBUFFER, curl_error.data());
  // The transfer is timed so that a connect timeout can be told apart from one that came at the
  // deadline.
  const auto began = std::chrono::steady_clock::now();
  const CURLcode code = ::curl_easy_perform(h);
  const auto took = std::chrono::steady_clock::now() - began;
  ::curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  const std::string_view curl_said(curl_error.data());
  long status = 0;
  ::curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (sink.over) {
    return std::unexpected(fmt::format("the update package is larger than {} bytes", byte_limit));
  }
  if (sink.write_error != 0) {
    return std::unexpected(
        fmt::format("cannot write the update package: {}", std::strerror(sink.write_error)));
  }
  // bad_status covers a non-200 answer that sent a body; one with an empty body never reached the
  // callback, so a successful perform is checked too: a 204 with no body gives CURLE_OK and status
  // 204, and is refused here.
  if (sink.bad_status || (code == CURLE_OK && status != 200)) {
    return std::unexpected(fmt::format("the update package download answered {}", status));
  }
  // The floor on the rate ends a download with the same code, in words of its own ("Operation too
  // slow"); a connection that timed out before the deadline is a failure to connect.
  const bool too_slow = curl_said.find("too slow") != std::string_view::npos;
  const bool connecting =
      curl_said.starts_with("Connection timed out") || curl_said.starts_with("Resolving timed out");
  // Traced: a stall says "Operation too slow" and falls through to curl's generic message below; a
  // connect timeout after 30 s with a one-hour deadline has connecting set and took under the
  // deadline, so it also falls through; any other timeout is reported as the deadline.
  if (code == CURLE_OPERATION_TIMEDOUT && !too_slow &&
      (!connecting || took >= options.download_deadline)) {
    return std::unexpected(fmt::format("the update package download took longer than {}",
                                       duration_text(options.download_deadline)));
  }
  // Any other curl failure is reported with the address and curl's text for the code.
  if (code != CURLE_OK) {
    return std::unexpected(fmt::format("{}: {}", url, ::curl_easy_strerror(code)));
  }
  return {};
}

}  // namespace nrv::framework::detail
