/*
 * Declares what pages may call. It lists the application's commands and builds a catalogue that
 * adds an app manifest for them to the framework's own manifests. It also builds the grant table
 * that lets built-in pages in named local windows use events, dragging and the voice-overlay
 * commands.
 */
#include "config/builtin_permissions.hpp"

namespace nrv::app {

const std::vector<std::string>& page_commands() {
  // Built once on first use and shared; this order is the order handed to app_permission_manifest.
  static const std::vector<std::string> commands = {
      "computer_status",
      "computer_set_enabled",
      "computer_set_allow_phone_calls",
      "computer_request_permission",
      "computer_relaunch",
      "computer_session",
      "voice_request",
      "voice_state",
      "wake_word_status",
      "wake_word_set_enabled",
      "voice_overlay_ready",
      "voice_overlay_publish",
      "voice_overlay_navigate",
      "voice_overlay_attest",
      "voice_overlay_layout",
      "quick_ask_hide",
  };
  return commands;
}

framework::PermissionCatalogue permission_catalogue() {
  auto catalogue = framework::framework_permission_manifests();
  catalogue.emplace(std::string(framework::kAppModule),
                    framework::app_permission_manifest(page_commands()));
  return catalogue;
}

framework::GrantTable build_time_grants() {
  using framework::CommandGrant;
  using framework::GrantContext;
  // Every grant here applies to the local context only, limited to the listed window labels.
  const CommandGrant voice{GrantContext::local(), {"voice"}, {}, std::nullopt};
  // The offline page's drag strip, in the two windows that can show it undecorated or not.
  const CommandGrant main_and_quick_ask{
      GrantContext::local(), {"main", "quick-ask"}, {}, std::nullopt};
  framework::GrantTable table;
  // Only the voice window may listen for or stop listening to events.
  table.allowed["plugin:event|listen"] = {voice};
  table.allowed["plugin:event|unlisten"] = {voice};
  table.allowed["plugin:window|start_dragging"] = {main_and_quick_ask, voice};
  // The built-in voice page's protocol; voice_overlay_attest is left to the web app's origin.
  table.allowed["voice_overlay_layout"] = {voice};
  table.allowed["voice_overlay_navigate"] = {voice};
  table.allowed["voice_overlay_publish"] = {voice};
  table.allowed["voice_overlay_ready"] = {voice};
  return table;
}

}  // namespace nrv::app
