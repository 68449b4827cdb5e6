#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "nrv/base/json.hpp"

namespace nrv::framework {

// Every call a page makes into the application passes this authority first: the permission
// catalogue names what each module's permissions allow, the grant table says which windows,
// showing which pages, may call which command.

// A scope value is null, a flag, a number, a text, a list or a map: exactly JSON's kinds.
using ScopeValue = nrv::Json;

struct PermissionEntry {
  std::string identifier;  // "allow-…" or "deny-…"
  std::vector<std::string> allow_commands;
  std::vector<std::string> deny_commands;
  std::optional<std::vector<ScopeValue>> allow_scope;
  std::optional<std::vector<ScopeValue>> deny_scope;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> platforms;
  std::optional<std::uint64_t> version;
};

struct PermissionGroup {
  std::string identifier;
  std::string description;
  // Permission identifiers of the same manifest, or "<module>:default" for another manifest's
  // default set.
  std::vector<std::string> permissions;
};

struct PermissionManifest {
  std::optional<PermissionGroup> default_set;
  std::map<std::string, PermissionEntry> permissions;  // by identifier, in byte order
  std::map<std::string, PermissionGroup> permission_groups;
  std::optional<nrv::Json> global_scope_schema;
};

// By module key, in byte order. The application's own manifest is under kAppModule.
using PermissionCatalogue = std::map<std::string, PermissionManifest>;

inline constexpr std::string_view kAppModule = "__app-acl__";

// The key under which a command is granted: the application's commands by their bare name,
// every other module's as "plugin:<module without a leading core:>|<command>".
std::string command_key(std::string_view module, std::string_view command);

struct GrantContext {
  enum class Kind { Local, Remote };
  Kind kind = Kind::Local;
  std::string url_pattern;  // Remote only

  static GrantContext local() { return {}; }
  static GrantContext remote(std::string pattern) { return {Kind::Remote, std::move(pattern)}; }
  friend bool operator==(const GrantContext&, const GrantContext&) = default;
};

struct CommandGrant {
  GrantContext context;
  std::vector<std::string> windows;   // window-label patterns; "*" matches any run of characters
  std::vector<std::string> webviews;  // web-view label patterns, the same way
  std::optional<std::uint64_t> scope_id;
  friend bool operator==(const CommandGrant&, const CommandGrant&) = default;
};

struct GrantTable {
  std::map<std::string, std::vector<CommandGrant>> allowed;  // by command key
  std::map<std::string, std::vector<CommandGrant>> denied;
  std::map<std::uint64_t, std::vector<ScopeValue>> command_scopes;
  std::map<std::string, std::vector<ScopeValue>> global_scopes;
};

// A capability added while the application runs; the authority turns it into grants.
struct RuntimeCapability {
  std::string identifier;
  std::string description;
  std::vector<std::string> remote_urls;  // URL patterns: "<scheme>://<host>[:<port>]/<path glob>"
  bool local = false;                    // also covers the built-in pages
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  // "<module>:<identifier>" for a framework or plugin permission, a bare identifier for one of
  // the application's own manifest.
  std::vector<std::string> permissions;
  std::optional<std::vector<std::string>> platforms;  // absent: every platform
};

class PermissionAuthority {
 public:
  PermissionAuthority(PermissionCatalogue catalogue, GrantTable grants);

  // Allowed, or the refusal text the page receives ("Command <key> not allowed by ACL").
  // A page is local when its URL is on the local origin of the built-in files.
  std::expected<void, std::string> authorize_command(std::string_view command_key,
                                                     std::string_view window_label,
                                                     std::string_view webview_label,
                                                     std::string_view page_url) const;

  // Appends the capability's grants after those already held. Fails, adding nothing, when a
  // permission name resolves to no entry of the catalogue.
  std::expected<void, std::string> resolve_capability(const RuntimeCapability& capability);

  // The catalogue never changes after construction.
  const PermissionCatalogue& catalogue() const noexcept { return catalogue_; }
  GrantTable grants() const;

 private:
  const PermissionCatalogue catalogue_;
  mutable std::shared_mutex mutex_;
  GrantTable grants_;
};

// "*" matches any run of characters (none included); every other character matches itself.
bool glob_matches(std::string_view pattern, std::string_view text);

// Whether a page URL, as the web view reports it, lies under a remote URL pattern: same
// scheme, host and port (default ports filled in) and a path that the pattern's path glob
// matches. Query and fragment are not looked at.
bool url_pattern_matches(std::string_view pattern, std::string_view url);

// The command lists of the framework's own modules and of its plugins' modules, published as
// permission manifests by the usual rule: one allow and one deny permission per command.
PermissionCatalogue framework_permission_manifests();

// The manifest of an application's own commands, by the same rule.
PermissionManifest app_permission_manifest(const std::vector<std::string>& commands);

}  // namespace nrv::framework
