#include "nrv/computer/transport.hpp"

#include <array>
#include <utility>
#include <vector>

#include "relay/transport_curl.hpp"

namespace nrv {

namespace {

constexpr std::size_t kEndpointCount = 7;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

void add_desktop_header(HeaderList& headers) { headers.emplace_back("x-norvessa-desktop", "1"); }

void add_bearer_header(HeaderList& headers, std::string_view token) {
  headers.emplace_back("authorization", "Bearer " + std::string(token));
}

HeaderList credential_headers(const Credential& credential) {
  HeaderList headers;
  switch (credential.kind) {
    case Credential::Kind::Cookie:
      headers.emplace_back("cookie", credential.text);
      add_desktop_header(headers);
      break;
    case Credential::Kind::SessionBearer:
      add_bearer_header(headers, credential.text);
      add_desktop_header(headers);
      break;
    case Credential::Kind::DeviceBearer:
    case Credential::Kind::CloudBearer:
      add_bearer_header(headers, credential.text);
      break;
  }
  return headers;
}

// Header text: no control byte but tab. A line break here would let a value handed over by a
// page add headers or requests of its own.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 32 && c != '\t') || c == 127) {
      return false;
    }
  }
  return true;
}

std::string header_line(const std::string& name, const std::string& value) {
  // curl drops a header written "name:" with nothing after it; "name;" sends it empty.
  return value.empty() ? name + ";" : name + ": " + value;
}

// The endpoint's absolute path replaces the base URL's path, query and fragment.
std::expected<std::string, std::string> resolve(const Url& base, std::string_view path) {
  auto resolved = Url::parse(path, base);
  if (!resolved) {
    return std::unexpected(std::string(to_string(resolved.error())));
  }
  return std::string(resolved->href());
}

}  // namespace

std::string_view endpoint_path(Endpoint endpoint) {
  switch (endpoint) {
    case Endpoint::Token:
      return "/api/computer/token";
    case Endpoint::CloudToken:
      return "/api/computer/cloud-token";
    case Endpoint::Poll:
      return "/api/computer/poll";
    case Endpoint::Result:
      return "/api/computer/result";
    case Endpoint::Check:
      return "/api/computer/check";
    case Endpoint::Vault:
      return "/api/computer/vault";
    case Endpoint::VoiceAttest:
      return "/api/computer/voice-attest";
  }
  return {};
}

struct HttpTransport::Impl {
  Url base_url;
  std::array<std::expected<std::string, std::string>, kEndpointCount> endpoint_urls;
  std::unique_ptr<transport_detail::CurlEngine> engine;
};

std::expected<std::shared_ptr<HttpTransport>, std::string> HttpTransport::create(Url base_url) {
  auto engine = transport_detail::CurlEngine::start();
  if (!engine) {
    return std::unexpected(engine.error());
  }
  auto impl = std::unique_ptr<Impl>(new Impl{std::move(base_url), {}, nullptr});
  for (std::size_t i = 0; i < kEndpointCount; ++i) {
    impl->endpoint_urls[i] = resolve(impl->base_url, endpoint_path(static_cast<Endpoint>(i)));
  }
  impl->engine = std::move(*engine);
  return std::shared_ptr<HttpTransport>(new HttpTransport(std::move(impl)));
}

HttpTransport::HttpTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpTransport::~HttpTransport() = default;

const Url& HttpTransport::base_url() const { return impl_->base_url; }

void HttpTransport::http_post(ApiRequest request, PostDone done) {
  auto index = static_cast<std::size_t>(request.endpoint);
  if (index >= kEndpointCount) {
    done(std::unexpected(std::string("unknown endpoint")));
    return;
  }
  const auto& url = impl_->endpoint_urls[index];
  if (!url) {
    done(std::unexpected(url.error()));
    return;
  }

  HeaderList headers{{"content-type", "application/json"}};
  for (auto& header : credential_headers(request.credential)) {
    headers.push_back(std::move(header));
  }
  transport_detail::PostJob job;
  for (const auto& [name, value] : headers) {
    if (!valid_header_value(value)) {
      // Refused before anything is sent; the value itself may be a secret and stays out.
      done(std::unexpected("invalid " + name + " header value"));
      return;
    }
    job.header_lines.push_back(header_line(name, value));
  }
  // Without this curl holds a body over 1 MiB back for a second, waiting for a
  // "100 Continue" that a server need not send.
  job.header_lines.emplace_back("Expect:");

  job.url = *url;
  job.body = write_json(request.body);
  job.timeout = request.timeout;
  job.cancel = std::move(request.cancel);
  job.done = std::move(done);
  impl_->engine->post(std::move(job));
}

void HttpTransport::http_download(const Url& url, int fd, std::uint64_t limit,
                                  CancellationToken cancel, DownloadDone done) {
  transport_detail::DownloadJob job;
  job.url = std::string(url.href());
  job.fd = fd;
  job.limit = limit;
  job.cancel = std::move(cancel);
  job.done = std::move(done);
  impl_->engine->download(std::move(job));
}

struct HttpHeadClient::Impl {
  std::unique_ptr<transport_detail::CurlEngine> engine;
};

std::expected<std::shared_ptr<HttpHeadClient>, std::string> HttpHeadClient::create() {
  auto engine = transport_detail::CurlEngine::start();
  if (!engine) {
    return std::unexpected(engine.error());
  }
  auto impl = std::unique_ptr<Impl>(new Impl{std::move(*engine)});
  return std::shared_ptr<HttpHeadClient>(new HttpHeadClient(std::move(impl)));
}

HttpHeadClient::HttpHeadClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpHeadClient::~HttpHeadClient() = default;

void HttpHeadClient::http_head(const Url& url, std::chrono::milliseconds timeout, HeadDone done) {
  transport_detail::HeadJob job;
  job.url = std::string(url.href());
  job.timeout = timeout;
  job.done = std::move(done);
  impl_->engine->head(std::move(job));
}

}  // namespace nrv
