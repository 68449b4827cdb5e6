/*
 * Builds the permission catalogue from a fixed table of modules, each with a manifest key, a
 * script name and its command list. framework_permission_manifests gives every command an allow
 * and a deny entry through add_pair, then picks a default set per module. Some default sets take
 * only a leading slice of a module's command list, so the order of commands in the table decides
 * what is granted by default. A final "core" manifest only names nine core modules' default sets.
 * command_key maps a module and command to the key used in grant tables, and
 * app_permission_manifest gives the application's own commands the same pairs with no default set.
 */
#include <algorithm>
#include <string>

#include "core/modules.hpp"
#include "nrv/framework/permissions.hpp"

namespace nrv::framework {
namespace detail {

const std::vector<FrameworkModule>& framework_modules() {
  // A function-local static, built once on first call and returned by reference for the life of
  // the program. Keys are kept in byte order ("autostart" < "core:app" < … < "window-state"), as
  // the header promises. Within core:app, core:webview and core:window the leading commands are
  // the ones granted by default below, so inserting a command near the front changes the defaults.
  static const std::vector<FrameworkModule> modules = {
      {"autostart", "autostart", {"enable", "disable", "is_enabled"}},
      {"core:app",
       "app",
       {"version", "name", "framework_version", "identifier", "bundle_type", "register_listener",
        "remove_listener", "supports_multiple_windows", "app_hide", "app_show",
        "default_window_icon", "fetch_data_store_identifiers", "remove_data_store", "set_app_theme",
        "set_dock_visibility", "exit", "restart", "set_badge_label"}},
      {"core:event", "event", {"listen", "unlisten", "emit", "emit_to"}},
      {"core:image", "image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"core:menu",
       "menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"core:path",
       "path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory", "temp_dir"}},
      {"core:resources", "resources", {"close"}},
      {"core:tray",
       "tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
        "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click",
        "rect", "is_visible", "get_title", "get_tooltip", "set_icon_with_as_template"}},
      {"core:webview",
       "webview",
       {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools",
        "clear_all_browsing_data", "create_webview", "create_webview_window", "print", "reparent",
        "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus",
        "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
        "webview_hide", "webview_show"}},
      {"core:window",
       "window",
       {// the read-only queries
        "get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
        "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated",
        "is_resizable", "is_maximizable", "is_minimizable", "is_closable", "is_visible",
        "is_enabled", "title", "current_monitor", "primary_monitor", "monitor_from_point",
        "available_monitors", "cursor_position", "theme", "is_always_on_top", "activity_name",
        "scene_identifier",
        // and the rest
        "internal_toggle_maximize", "center", "close", "create", "destroy", "hide", "maximize",
        "minimize", "request_user_attention", "set_always_on_bottom", "set_always_on_top",
        "set_background_color", "set_badge_count", "set_badge_label", "set_closable",
        "set_content_protected", "set_cursor_grab", "set_cursor_icon", "set_cursor_position",
        "set_cursor_visible", "set_decorations", "set_effects", "set_enabled", "set_focus",
        "set_focusable", "set_fullscreen", "set_icon", "set_ignore_cursor_events", "set_max_size",
        "set_maximizable", "set_min_size", "set_minimizable", "set_overlay_icon", "set_position",
        "set_prevent_overflow", "set_progress_bar", "set_resizable", "set_shadow",
        "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar",
        "set_theme", "set_title", "set_title_bar_style", "set_visible_on_all_workspaces", "show",
        "start_dragging", "start_resize_dragging", "toggle_maximize", "unmaximize", "unminimize"}},
      {"deep-link", "deepLink", {"get_current", "is_registered", "register", "unregister"}},
      {"dialog", "dialog", {"message", "open", "save"}},
      {"global-shortcut",
       "globalShortcut",
       {"is_registered", "register", "register_all", "unregister", "unregister_all"}},
      {"log", "log", {"log"}},
      {"notification",
       "notification",
       {"notify", "is_permission_granted", "request_permission", "permission_state",
        "check_permissions", "show", "batch", "cancel", "cancel_all", "get_active", "get_pending",
        "remove_active", "register_action_types", "register_listener", "create_channel",
        "delete_channel", "list_channels"}},
      {"opener", "opener", {"open_url", "open_path", "reveal_item_in_dir"}},
      {"updater", "updater", {"check", "download", "install", "download_and_install"}},
      {"window-state", "windowState", {"filename", "restore_state", "save_window_state"}},
  };
  return modules;
}

}  // namespace detail

namespace {

// Turns a command name into the form used in identifiers, e.g. "is_enabled" becomes "is-enabled";
// the command itself keeps its underscores.
std::string dashed(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// Adds "allow-<name>" and "deny-<name>" entries that allow or deny exactly one command. With no
// suffix the name is the dashed command; with a suffix the name is the suffix, so ("message",
// "ask") yields "allow-ask" that still allows the "message" command. emplace leaves an existing
// identifier untouched, so a duplicate keeps its first entry.
void add_pair(PermissionManifest& manifest, std::string_view command,
              std::string_view suffix = {}) {
  const std::string name = suffix.empty() ? dashed(command) : std::string(suffix);
  PermissionEntry allow;
  allow.identifier = "allow-" + name;
  allow.allow_commands = {std::string(command)};
  PermissionEntry deny;
  deny.identifier = "deny-" + name;
  deny.deny_commands = {std::string(command)};
  manifest.permissions.emplace(allow.identifier, std::move(allow));
  manifest.permissions.emplace(deny.identifier, std::move(deny));
}

// A group named "default" with an empty second field, holding the given permission identifiers.
PermissionGroup default_set(std::vector<std::string> permissions) {
  return PermissionGroup{"default", "", std::move(permissions)};
}

// Maps each command to its allow identifier, e.g. {"enable", "is_enabled"} gives {"allow-enable",
// "allow-is-enabled"}.
std::vector<std::string> allow_all(const std::vector<std::string_view>& commands) {
  std::vector<std::string> out;
  for (auto command : commands) {
    out.push_back("allow-" + dashed(command));
  }
  return out;
}

// Allow identifiers for the first count commands only; count must be at most commands.size().
std::vector<std::string> allow_first(const std::vector<std::string_view>& commands,
                                     std::size_t count) {
  return allow_all({commands.begin(), commands.begin() + static_cast<std::ptrdiff_t>(count)});
}

}  // namespace

// The app module's commands keep their bare name; any other module becomes
// "plugin:<module>|<command>" with a leading "core:" dropped, e.g. ("core:window", "set_title")
// gives "plugin:window|set_title" and ("deep-link", "get_current") gives
// "plugin:deep-link|get_current".
std::string command_key(std::string_view module, std::string_view command) {
  if (module == kAppModule) {
    return std::string(command);
  }
  std::string_view plugin = module;
  if (plugin.starts_with("core:")) {
    plugin.remove_prefix(5);
  }
  std::string key = "plugin:";
  key.append(plugin).append("|").append(command);
  return key;
}

// One manifest per table entry, keyed by the module's key, plus the "core" manifest.
PermissionCatalogue framework_permission_manifests() {
  PermissionCatalogue catalogue;
  for (const auto& module : detail::framework_modules()) {
    PermissionManifest manifest;
    for (auto command : module.commands) {
      add_pair(manifest, command);
    }
    const std::string key(module.key);
    if (key == "core:app") {
      // The first 8 app commands, from "version" through "supports_multiple_windows": queries and
      // listener registration, none of the hide, show, theme, exit or restart commands.
      manifest.default_set = default_set(allow_first(module.commands, 8));
    } else if (key == "core:webview") {
      // The first 4 webview commands: get_all_webviews, webview_position, webview_size and
      // internal_toggle_devtools.
      manifest.default_set = default_set(allow_first(module.commands, 4));
    } else if (key == "core:window") {
      // The read-only queries and the title bar's double click; dragging is granted apart.
      auto allowed = allow_first(module.commands, 27);
      // internal_toggle_maximize sits after the 27 queries, so it is named here on its own.
      allowed.push_back("allow-internal-toggle-maximize");
      manifest.default_set = default_set(std::move(allowed));
    } else if (key == "deep-link") {
      // Only reading the current link is granted; registering or unregistering a scheme needs its
      // own permission.
      manifest.default_set = default_set({"allow-get-current"});
    } else if (key == "dialog") {
      // ask and confirm are message dialogs with other buttons.
      add_pair(manifest, "message", "ask");
      add_pair(manifest, "message", "confirm");
      // "ask" and "confirm" are not in the default set, although they allow the same command as
      // "allow-message".
      manifest.default_set = default_set({"allow-message", "allow-save", "allow-open"});
    } else if (key == "global-shortcut") {
      // An empty default: no shortcut command is allowed unless a capability names it.
      manifest.default_set = default_set({});
    } else if (key == "opener") {
      // An entry that allows no command by itself, only a scope of URL patterns for mailto, tel,
      // http and https.
      PermissionEntry urls;
      urls.identifier = "allow-default-urls";
      urls.allow_scope = std::vector<ScopeValue>{
          {{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}};
      manifest.permissions.emplace(urls.identifier, std::move(urls));
      // open_path is left out of the opener default, so opening a file path needs an explicit
      // grant.
      manifest.default_set =
          default_set({"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"});
    } else {
      // Every other module, such as log, notification or updater, allows all its commands by
      // default.
      manifest.default_set = default_set(allow_all(module.commands));
    }
    catalogue.emplace(key, std::move(manifest));
  }
  // Has no permissions of its own; its default set only names other modules' default sets as
  // "<module>:default".
  PermissionManifest core;
  core.default_set =
      default_set({"core:path:default", "core:event:default", "core:window:default",
                   "core:webview:default", "core:app:default", "core:image:default",
                   "core:resources:default", "core:menu:default", "core:tray:default"});
  catalogue.emplace("core", std::move(core));
  return catalogue;
}

// Each application command gets an allow and a deny entry under its dashed name; no default set is
// filled in.
PermissionManifest app_permission_manifest(const std::vector<std::string>& commands) {
  PermissionManifest manifest;
  for (const auto& command : commands) {
    add_pair(manifest, command);
  }
  return manifest;
}

}  // namespace nrv::framework
