#pragma once

// The updater's HTTPS requests: the feed's small JSON answer and the package, streamed to a file.
// Blocking; run them off the main thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace nrv::framework::detail {

struct TransportOptions {
  // PEM text of the certificates to trust; absent: the system's store.
  std::optional<std::string> trusted_certificates;
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{30'000};
  // The whole feed request.
  std::chrono::milliseconds request_timeout{60'000};
  // A download that moves no byte for this long is given up.
  std::chrono::milliseconds stall_timeout{60'000};
  // A download still running this long after it began is given up, however steadily it moves.
  std::chrono::milliseconds download_deadline{3'600'000};
};

struct FeedAnswer {
  long status = 0;
  std::string body;
};

// GET over https only (redirects too); a body over `body_limit` bytes is an error.
std::expected<FeedAnswer, std::string> fetch_text(const std::string& url, std::size_t body_limit,
                                                  const TransportOptions& options);

// GET over https only into the open file; a status other than 200, more than `byte_limit` bytes
// or a download past its deadline is an error.
std::expected<void, std::string> download_to(const std::string& url, int fd,
                                             std::uint64_t byte_limit,
                                             const TransportOptions& options);

}  // namespace nrv::framework::detail
