#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nrv/base/json.hpp"
#include "nrv/framework/builtin_files.hpp"
#include "nrv/framework/geometry.hpp"
#include "nrv/framework/permissions.hpp"

namespace nrv::framework {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build;

  // "major.minor.patch" with optional "-pre.release" and "+build" parts.
  static std::expected<SemVer, std::string> parse(std::string_view text);
  std::string to_string() const;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// Below zero when a comes before b, zero when they rank the same (build metadata is not
// ranked), above zero when a comes after b.
int semver_precedence(const SemVer& a, const SemVer& b);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string build_package_name;
};

// Plugin settings from the built-in configuration, by plugin name.
using PluginConfig = std::map<std::string, nrv::Json>;

// What the framework must know about the application before the first window opens.
struct BuiltInConfig {
  std::string product_name;
  std::string version;
  std::string identifier;  // names the application's folders and its single-instance lock

  // Defines the global script object (window.__NRV__) in every web view.
  bool global_script_object = true;

  // The content security policy of the built-in pages.
  std::string content_security_policy;
  // The framework adds each page's nonces and the script digests to the policy it serves.
  bool policy_additions = true;
  bool freeze_prototype = false;

  std::string front_end_folder;    // where the built-in files came from at build time
  std::vector<std::string> icons;  // packaging: the application icons, in order

  PluginConfig plugins;
};

// The read-only application context the framework keeps for the life of the process.
struct AppContext {
  BuiltInConfig config;
  EmbeddedAssets assets;
  std::optional<RgbaImage> default_window_icon;
  std::optional<RgbaImage> app_icon;
  std::optional<RgbaImage> tray_icon;
  PackageInfo package;
  // Pages talk to the framework directly; there is no isolation frame in between.
  PermissionCatalogue permissions;
  GrantTable grants;
  std::vector<std::string> global_script_modules;
};

// The global script object of the framework and its plugins' modules, in this order: the core
// object, then autostart, deep-link, dialog, global-shortcut, log, notification, opener,
// updater and window-state. Each plugin module attaches itself only when the core object exists.
std::vector<std::string> global_script_modules();

}  // namespace nrv::framework
