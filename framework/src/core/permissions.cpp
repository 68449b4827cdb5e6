/*
 * Decides whether a page may run a command, from grant tables filled from capabilities.
 * resolve_capability turns each permission a capability names into allow and deny grants keyed by
 * command_key, each carrying the capability's window and webview patterns and a local or remote
 * URL context. authorize_command looks the key up in both tables; a matching deny wins over any
 * allow, and no match at all means refusal. A shared mutex lets authorizations read together while
 * resolve_capability appends alone.
 */
#include "nrv/framework/permissions.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "core/url_parts.hpp"
#include "nrv/framework/builtin_files.hpp"

namespace nrv::framework {
namespace {

// False for an empty pattern list.
bool any_matches(const std::vector<std::string>& patterns, std::string_view text) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& pattern) { return glob_matches(pattern, text); });
}

// A local page matches only Local grants; a remote page matches only Remote grants whose URL
// pattern fits its URL. The label test passes if either the window label or the webview label
// fits.
bool grant_matches(const CommandGrant& grant, bool local, std::string_view url,
                   std::string_view window, std::string_view webview) {
  const bool context = local ? grant.context.kind == GrantContext::Kind::Local
                             : grant.context.kind == GrantContext::Kind::Remote &&
                                   url_pattern_matches(grant.context.url_pattern, url);
  return context && (any_matches(grant.windows, window) || any_matches(grant.webviews, webview));
}

bool table_matches(const std::map<std::string, std::vector<CommandGrant>>& table,
                   std::string_view key, bool local, std::string_view url, std::string_view window,
                   std::string_view webview) {
  const auto found = table.find(std::string(key));
  if (found == table.end()) {
    return false;
  }
  return std::any_of(found->second.begin(), found->second.end(), [&](const CommandGrant& grant) {
    return grant_matches(grant, local, url, window, webview);
  });
}

}  // namespace

// '*' matches any run of characters, including none; every other character matches only itself.
// For "a*c" against "abbc" the star is remembered at text position 1, each mismatch on 'b'
// restarts one character later, and the final 'c' matches with the pattern used up, so the result
// is true. Empty text matches only a pattern made of stars.
bool glob_matches(std::string_view pattern, std::string_view text) {
  // Greedy matching with one remembered star: linear for the patterns used here.
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  // Trailing stars match the empty rest, so "abc*" matches "abc".
  while (p < pattern.size() && pattern[p] == '*') {
    ++p;
  }
  return p == pattern.size();
}

// Scheme and port must be equal, host and path are globbed; if either string fails to split,
// nothing matches.
bool url_pattern_matches(std::string_view pattern, std::string_view url) {
  const auto want = detail::split_url(pattern);
  const auto have = detail::split_url(url);
  if (!want || !have) {
    return false;
  }
  return want->scheme == have->scheme && glob_matches(want->host, have->host) &&
         want->port == have->port && glob_matches(want->path, have->path);
}

PermissionAuthority::PermissionAuthority(PermissionCatalogue catalogue, GrantTable grants)
    : catalogue_(std::move(catalogue)), grants_(std::move(grants)) {}

std::expected<void, std::string> PermissionAuthority::authorize_command(
    std::string_view key, std::string_view window_label, std::string_view webview_label,
    std::string_view page_url) const {
  // Computed before taking the lock, since it needs only the URL.
  const bool local = is_local_url(page_url);
  std::shared_lock lock(mutex_);
  // Deny is checked first, so one matching deny refuses the command whatever is allowed.
  const bool denied =
      table_matches(grants_.denied, key, local, page_url, window_label, webview_label);
  if (!denied &&
      table_matches(grants_.allowed, key, local, page_url, window_label, webview_label)) {
    return {};
  }
  return std::unexpected(fmt::format("Command {} not allowed by ACL", key));
}

std::expected<void, std::string> PermissionAuthority::resolve_capability(
    const RuntimeCapability& capability) {
  // A capability that names platforms without "linux" is skipped and reported as success; one with
  // no platform list applies.
  if (capability.platforms && std::find(capability.platforms->begin(), capability.platforms->end(),
                                        "linux") == capability.platforms->end()) {
    return {};
  }
  // With neither a local context nor remote URLs the list stays empty, so the permissions are
  // still looked up but no grant is added.
  std::vector<GrantContext> contexts;
  if (capability.local) {
    contexts.push_back(GrantContext::local());
  }
  for (const auto& pattern : capability.remote_urls) {
    contexts.push_back(GrantContext::remote(pattern));
  }
  // Everything is resolved before anything is added, so a failure adds nothing.
  std::vector<std::pair<std::string, CommandGrant>> allowed;
  std::vector<std::pair<std::string, CommandGrant>> denied;
  for (const auto& name : capability.permissions) {
    // Split at the last colon: "core:window:allow-set-title" gives module "core:window" and
    // "allow-set-title"; a name with no colon, like "allow-greet", belongs to the app module.
    const auto colon = name.rfind(':');
    const std::string module =
        colon == std::string::npos ? std::string(kAppModule) : name.substr(0, colon);
    const std::string identifier = colon == std::string::npos ? name : name.substr(colon + 1);
    const auto manifest = catalogue_.find(module);
    if (manifest == catalogue_.end()) {
      return std::unexpected(fmt::format("Permission {} not found", name));
    }
    const auto entry = manifest->second.permissions.find(identifier);
    if (entry == manifest->second.permissions.end()) {
      return std::unexpected(fmt::format("Permission {} not found", name));
    }
    for (const auto& context : contexts) {
      const CommandGrant grant{context, capability.windows, capability.webviews, std::nullopt};
      for (const auto& command : entry->second.allow_commands) {
        allowed.emplace_back(command_key(module, command), grant);
      }
      for (const auto& command : entry->second.deny_commands) {
        denied.emplace_back(command_key(module, command), grant);
      }
    }
  }
  // Grants are appended, never merged, so resolving the same capability twice stores each grant
  // twice.
  std::unique_lock lock(mutex_);
  for (auto& [key, grant] : allowed) {
    grants_.allowed[key].push_back(std::move(grant));
  }
  for (auto& [key, grant] : denied) {
    grants_.denied[key].push_back(std::move(grant));
  }
  return {};
}

// Returns a copy taken under the shared lock, so later changes do not reach the caller.
GrantTable PermissionAuthority::grants() const {
  std::shared_lock lock(mutex_);
  return grants_;
}

}  // namespace nrv::framework
