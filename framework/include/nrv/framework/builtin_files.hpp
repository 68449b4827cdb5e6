#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nrv::framework {

// The application's built-in web files are served on an origin of the framework's own: a
// scheme that is neither http nor https, so no page on the network can name it, and a host in
// the reserved ".invalid" domain, so no network address can ever have it. Navigation rules
// recognise built-in pages by this scheme or this host.
inline constexpr std::string_view kLocalScheme = "nrv";
inline constexpr std::string_view kLocalHost = "files.invalid";
inline constexpr std::string_view kLocalOrigin = "nrv://files.invalid";

// Inline blocks of a built-in page that carry one of these as their nonce get a fresh nonce
// each time the page is served, and the page's policy names it.
inline constexpr std::string_view kStyleNoncePlaceholder = "__NRV_STYLE_NONCE__";
inline constexpr std::string_view kScriptNoncePlaceholder = "__NRV_SCRIPT_NONCE__";

// An element with this attribute moves its window when the person drags it.
inline constexpr std::string_view kDragRegionAttribute = "data-nrv-drag-region";

// Whether a URL text is on the local origin of the built-in files.
bool is_local_url(std::string_view url);

struct EmbeddedFile {
  std::string_view path;  // the key: "/offline.html"
  std::span<const std::uint8_t> bytes;
};

// The built-in files with the content-security-policy hash sources of their scripts.
struct EmbeddedAssets {
  std::vector<EmbeddedFile> files;  // in stored order; keys matched exactly
  // Hash sources ("'sha256-…'") of the external scripts, added to every page's script-src.
  std::vector<std::string> script_digests;
  // Hash sources of each page's inline scripts, by page key.
  std::map<std::string, std::vector<std::string>> page_digests;

  const EmbeddedFile* find(std::string_view path) const;
};

// What the local origin answers for one request.
struct LocalResponse {
  std::string path;  // the file that answered
  std::string media_type;
  std::vector<std::uint8_t> body;
  std::optional<std::string> content_security_policy;  // pages only
};

// Gives each nonce; tests may make them predictable. The default draws from the system's
// random source.
using NonceSource = std::function<std::uint64_t()>;
std::uint64_t random_nonce();

std::string media_type_for(std::string_view path);

// Serves a request path (query and fragment are ignored): the file under that key, else the
// key with ".html", else with "/index.html", else the root page "/index.html"; so a path that
// names nothing gets the empty page. A page's policy is the given one with the nonces of its
// inline blocks and the script digests added. Returns nothing only when the assets hold no
// root page.
std::optional<LocalResponse> serve_builtin_file(const EmbeddedAssets& assets,
                                                std::string_view policy,
                                                std::string_view request_path,
                                                const NonceSource& nonce = random_nonce);

}  // namespace nrv::framework
