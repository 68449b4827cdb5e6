/*
 * Serves the application's embedded files for local requests. A request path is resolved to a file
 * through a chain of fallbacks ending at the index page. For an HTML page under a non-empty
 * policy, each nonce placeholder is replaced by a fresh random number. The page's nonces and
 * digests are then merged into the content security policy. The policy is parsed into directives,
 * sources are added to "style-src" and "script-src", and it is written back for that one response.
 */
#include "nrv/framework/builtin_files.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/url_parts.hpp"

namespace nrv::framework {
namespace {

// Text made only of whitespace gives an empty view.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f");
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(" \t\r\n\f");
  return text.substr(first, last - first + 1);
}

// A policy as its directives, in their order: name, then its sources.
struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// Splits at ';' and then at spaces or tabs. The first token names the directive and the rest are
// its sources. "default-src 'self';; img-src data:" gives two directives, because empty parts are
// skipped. Repeated names stay as separate entries.
std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> directives;
  while (!policy.empty()) {
    const auto end = policy.find(';');
    const std::string_view part = trim(policy.substr(0, end));
    policy = end == std::string_view::npos ? std::string_view{} : policy.substr(end + 1);
    if (part.empty()) {
      continue;
    }
    Directive directive;
    std::string_view rest = part;
    while (!rest.empty()) {
      const auto gap = rest.find_first_of(" \t");
      const std::string_view token = rest.substr(0, gap);
      if (!token.empty()) {
        if (directive.name.empty()) {
          directive.name = std::string(token);
        } else {
          directive.sources.emplace_back(token);
        }
      }
      rest = gap == std::string_view::npos ? std::string_view{} : trim(rest.substr(gap));
    }
    directives.push_back(std::move(directive));
  }
  return directives;
}

// Joins with "; " and single spaces, so the original spacing of the policy is not kept.
std::string write_policy(const std::vector<Directive>& directives) {
  std::string out;
  for (const auto& directive : directives) {
    if (!out.empty()) {
      out += "; ";
    }
    out += directive.name;
    for (const auto& source : directive.sources) {
      out += ' ';
      out += source;
    }
  }
  return out;
}

// Matches names exactly, case included, and takes the first match. A missing directive is appended
// with no sources.
Directive& directive_named(std::vector<Directive>& directives, std::string_view name) {
  const auto found = std::find_if(directives.begin(), directives.end(),
                                  [&](const Directive& d) { return d.name == name; });
  if (found != directives.end()) {
    return *found;
  }
  directives.push_back(Directive{std::string(name), {}});
  return directives.back();
}

void add_sources(std::vector<Directive>& directives, std::string_view name,
                 const std::vector<std::string>& sources) {
  // With nothing to add the policy stays as it was, and no directive is created.
  if (sources.empty()) {
    return;
  }
  Directive& directive = directive_named(directives, name);
  // 'self' goes first when absent, so the application's own files stay allowed once the directive
  // lists nonces or digests.
  if (std::find(directive.sources.begin(), directive.sources.end(), "'self'") ==
      directive.sources.end()) {
    directive.sources.insert(directive.sources.begin(), "'self'");
  }
  directive.sources.insert(directive.sources.end(), sources.begin(), sources.end());
}

// Replaces every placeholder by its own fresh number; returns the nonce sources.
std::vector<std::string> fill_nonces(std::string& page, std::string_view placeholder,
                                     const NonceSource& nonce) {
  std::vector<std::string> sources;
  std::size_t at = 0;
  // Advancing past the inserted digits keeps the search from matching inside them. Two
  // placeholders give two different numbers and two sources, such as 'nonce-12' and 'nonce-34'.
  while ((at = page.find(placeholder, at)) != std::string::npos) {
    const std::string value = std::to_string(nonce());
    page.replace(at, placeholder.size(), value);
    at += value.size();
    sources.push_back("'nonce-" + value + "'");
  }
  return sources;
}

}  // namespace

bool is_local_url(std::string_view url) {
  const auto parts = detail::split_url(url);
  // The scheme and host must match, and any explicit port makes the URL non-local.
  return parts && parts->scheme == kLocalScheme && parts->host == kLocalHost && !parts->port;
}

const EmbeddedFile* EmbeddedAssets::find(std::string_view path) const {
  const auto found = std::find_if(files.begin(), files.end(),
                                  [&](const EmbeddedFile& file) { return file.path == path; });
  return found == files.end() ? nullptr : &*found;
}

// getrandom may fill fewer bytes than asked or be interrupted, so the loop continues until all
// eight bytes are set and retries on EINTR.
std::uint64_t random_nonce() {
  std::uint64_t value = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  std::size_t have = 0;
  while (have < sizeof value) {
    const ssize_t got = getrandom(bytes + have, sizeof value - have, 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      // Without randomness a nonce would be guessable, and the policy worthless.
      std::abort();
    }
    have += static_cast<std::size_t>(got);
  }
  return value;
}

std::string media_type_for(std::string_view path) {
  // The extension comparison is case-sensitive, so "logo.PNG" and names without a dot are served
  // as application/octet-stream.
  const auto dot = path.rfind('.');
  const std::string_view extension = dot == std::string_view::npos ? "" : path.substr(dot + 1);
  if (extension == "html" || extension == "htm") {
    return "text/html";
  }
  if (extension == "js" || extension == "mjs") {
    return "text/javascript";
  }
  if (extension == "css") {
    return "text/css";
  }
  if (extension == "png") {
    return "image/png";
  }
  if (extension == "svg") {
    return "image/svg+xml";
  }
  if (extension == "json") {
    return "application/json";
  }
  if (extension == "ico") {
    return "image/vnd.microsoft.icon";
  }
  return "application/octet-stream";
}

std::optional<LocalResponse> serve_builtin_file(const EmbeddedAssets& assets,
                                                std::string_view policy,
                                                std::string_view request_path,
                                                const NonceSource& nonce) {
  // The query and fragment are dropped before lookup.
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  std::string key(path);
  if (key.empty()) {
    key = "index.html";
  }
  if (!key.starts_with('/')) {
    key.insert(key.begin(), '/');
  }
  std::string base = key;
  while (base.size() > 1 && base.ends_with('/')) {
    base.pop_back();
  }
  // Lookup order for a request of "docs/": "/docs/", then "/docs.html", then "/docs/index.html",
  // then "/index.html". An empty path goes straight to "/index.html". Nothing is returned only
  // when even the index page is missing.
  const EmbeddedFile* file = assets.find(key);
  if (file == nullptr) {
    file = assets.find(base + ".html");
  }
  if (file == nullptr) {
    file = assets.find(base == "/" ? "/index.html" : base + "/index.html");
  }
  if (file == nullptr) {
    file = assets.find("/index.html");
  }
  if (file == nullptr) {
    return std::nullopt;
  }
  LocalResponse response;
  response.path = std::string(file->path);
  response.media_type = media_type_for(file->path);
  // Files that are not HTML are sent byte for byte, with the policy field left at its default.
  if (response.media_type != "text/html") {
    response.body.assign(file->bytes.begin(), file->bytes.end());
    return response;
  }
  std::string page(file->bytes.begin(), file->bytes.end());
  if (policy.empty()) {
    response.body.assign(page.begin(), page.end());
    // An HTML page under an empty policy gets an explicitly empty policy, and its placeholders are
    // left unfilled.
    response.content_security_policy = std::string();
    return response;
  }
  const auto style_nonces = fill_nonces(page, kStyleNoncePlaceholder, nonce);
  const auto script_nonces = fill_nonces(page, kScriptNoncePlaceholder, nonce);
  std::vector<std::string> script_sources = script_nonces;
  // The page's own digests come before the digests shared by all pages, and both follow the page's
  // script nonces.
  if (const auto own = assets.page_digests.find(response.path); own != assets.page_digests.end()) {
    script_sources.insert(script_sources.end(), own->second.begin(), own->second.end());
  }
  script_sources.insert(script_sources.end(), assets.script_digests.begin(),
                        assets.script_digests.end());
  // The policy is parsed again for every response, so each page's nonces appear only in its own
  // header.
  auto directives = parse_policy(policy);
  add_sources(directives, "style-src", style_nonces);
  add_sources(directives, "script-src", script_sources);
  response.content_security_policy = write_policy(directives);
  response.body.assign(page.begin(), page.end());
  return response;
}

}  // namespace nrv::framework
