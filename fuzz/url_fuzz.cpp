// Any bytes: parsing never crashes, and every URL that parses reads back from its own
// serialization as the same URL, component for component. Bytes after the first newline
// are also parsed against the bytes before it, as a base.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "nrv/computer/url.hpp"

namespace {

void fail(const nrv::Url& url, const char* what) {
  std::fprintf(stderr, "round trip of \"%.*s\": %s\n", static_cast<int>(url.href().size()),
               url.href().data(), what);
  std::abort();
}

void check_round_trip(const nrv::Url& url) {
  const auto again = nrv::Url::parse(url.href());
  if (!again) fail(url, "the serialization does not parse");
  std::string_view (nrv::Url::*const getters[])() const noexcept = {
      &nrv::Url::href,   &nrv::Url::protocol, &nrv::Url::username, &nrv::Url::password,
      &nrv::Url::host,   &nrv::Url::hostname, &nrv::Url::port,     &nrv::Url::pathname,
      &nrv::Url::search, &nrv::Url::hash,
  };
  for (auto getter : getters) {
    if ((url.*getter)() != ((*again).*getter)()) fail(url, "a component differs");
  }
  if (!(*again == url)) fail(url, "not equal");
  if (again->has_opaque_path() != url.has_opaque_path()) fail(url, "path kind differs");
  if (again->origin().serialize() != url.origin().serialize()) fail(url, "origin differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (const auto url = nrv::Url::parse(bytes)) check_round_trip(*url);

  const std::size_t newline = bytes.find('\n');
  if (newline != std::string_view::npos) {
    if (const auto base = nrv::Url::parse(bytes.substr(0, newline))) {
      if (const auto url = nrv::Url::parse(bytes.substr(newline + 1), *base)) {
        check_round_trip(*url);
      }
    }
  }
  return 0;
}
