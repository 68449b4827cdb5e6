#include <gtest/gtest.h>

#include "app/runtime_capabilities.hpp"
#include "config/builtin_permissions.hpp"

namespace nrv::app {
namespace {

using framework::CommandGrant;
using framework::GrantContext;
using framework::PermissionAuthority;

constexpr const char* kAppPage = "https://app.norvessa.ai/dashboard";
constexpr const char* kOffline = "nrv://files.invalid/offline.html?retry=x";
constexpr const char* kVoicePage = "nrv://files.invalid/voice.html";

Url app_url(std::string_view text) { return Url::parse(text).value(); }

TEST(BuiltinPermissions, CatalogueHoldsTwentyManifestsAnd467Permissions) {
  const auto catalogue = permission_catalogue();
  std::vector<std::string> keys;
  std::size_t permissions = 0;
  for (const auto& [key, manifest] : catalogue) {
    keys.push_back(key);
    permissions += manifest.permissions.size();
  }
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "__app-acl__",  "autostart",    "core",      "core:app",       "core:event",
                "core:image",   "core:menu",    "core:path", "core:resources", "core:tray",
                "core:webview", "core:window",  "deep-link", "dialog",         "global-shortcut",
                "log",          "notification", "opener",    "updater",        "window-state"}));
  EXPECT_EQ(permissions, 467u);
  const auto& app = catalogue.at("__app-acl__");
  EXPECT_EQ(app.permissions.size(), 32u);
  EXPECT_FALSE(app.default_set.has_value());
  EXPECT_EQ(page_commands().size(), 16u);
  for (const auto& command : page_commands()) {
    std::string dashed = command;
    std::replace(dashed.begin(), dashed.end(), '_', '-');
    EXPECT_EQ(app.permissions.at("allow-" + dashed).allow_commands,
              std::vector<std::string>{command});
    EXPECT_EQ(app.permissions.at("deny-" + dashed).deny_commands,
              std::vector<std::string>{command});
  }
}

TEST(BuiltinPermissions, BuildTimeTableInFull) {
  const auto table = build_time_grants();
  const CommandGrant voice{GrantContext::local(), {"voice"}, {}, std::nullopt};
  const CommandGrant drag{GrantContext::local(), {"main", "quick-ask"}, {}, std::nullopt};
  EXPECT_EQ(table.allowed, (std::map<std::string, std::vector<CommandGrant>>{
                               {"plugin:event|listen", {voice}},
                               {"plugin:event|unlisten", {voice}},
                               {"plugin:window|start_dragging", {drag, voice}},
                               {"voice_overlay_layout", {voice}},
                               {"voice_overlay_navigate", {voice}},
                               {"voice_overlay_publish", {voice}},
                               {"voice_overlay_ready", {voice}},
                           }));
  EXPECT_TRUE(table.denied.empty());
  EXPECT_TRUE(table.command_scopes.empty());
  EXPECT_TRUE(table.global_scopes.empty());
}

TEST(RuntimeCapabilities, PatternIsTheOriginWithoutADefaultPort) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://app.norvessa.ai/dashboard", "https://app.norvessa.ai/*"},
      {"https://app.norvessa.ai:443/dashboard?x=1#y", "https://app.norvessa.ai/*"},
      {"http://127.0.0.1:8765/dashboard", "http://127.0.0.1:8765/*"},
      {"http://localhost:80/", "http://localhost/*"},
      {"HTTPS://App.Norvessa.AI:8443", "https://app.norvessa.ai:8443/*"},
  };
  for (const auto& [url, pattern] : cases) {
    EXPECT_EQ(app_origin_pattern(app_url(url)), pattern) << url;
  }
}

TEST(RuntimeCapabilities, ThreeRecordsInOrder) {
  const auto capabilities = runtime_capabilities(app_url(kAppPage));
  ASSERT_EQ(capabilities.size(), 3u);
  EXPECT_EQ(capabilities[0].identifier, "app-origin");
  EXPECT_EQ(capabilities[1].identifier, "app-origin-quick-ask");
  EXPECT_EQ(capabilities[2].identifier, "app-origin-voice");
  for (const auto& capability : capabilities) {
    EXPECT_TRUE(capability.description.empty());
    EXPECT_TRUE(capability.local);
    EXPECT_EQ(capability.remote_urls, std::vector<std::string>{"https://app.norvessa.ai/*"});
    EXPECT_TRUE(capability.webviews.empty());
    EXPECT_FALSE(capability.platforms.has_value());
  }
  EXPECT_EQ(capabilities[0].windows,
            (std::vector<std::string>{"main", "quick-ask", "child-*", "popup-*"}));
  EXPECT_EQ(capabilities[0].permissions.size(), 12u);
  EXPECT_EQ(capabilities[0].permissions.front(), "core:event:allow-listen");
  EXPECT_EQ(capabilities[1].permissions, std::vector<std::string>{"allow-quick-ask-hide"});
  EXPECT_EQ(capabilities[2].windows, std::vector<std::string>{"voice"});
  EXPECT_EQ(capabilities[2].permissions.back(), "core:window:allow-start-dragging");
}

struct Call {
  const char* command;
  const char* window;
  const char* url;
  bool before;  // with the build-time grants only
  bool after;   // once the runtime capabilities are added
};

TEST(PermissionTest, WhoMayCallWhatBeforeAndAfterSetUp) {
  const Call calls[] = {
      // The web app's pages.
      {"computer_status", "main", kAppPage, false, true},
      {"quick_ask_hide", "main", kAppPage, false, false},
      {"quick_ask_hide", "quick-ask", kAppPage, false, true},
      {"computer_status", "quick-ask", kAppPage, false, true},
      {"voice_overlay_attest", "voice", "https://app.norvessa.ai/overlay/voice", false, true},
      {"computer_status", "voice", "https://app.norvessa.ai/overlay/voice", false, false},
      {"plugin:window|start_dragging", "voice", "https://app.norvessa.ai/overlay/voice", false,
       true},
      {"plugin:window|start_dragging", "main", kAppPage, false, false},
      {"plugin:event|listen", "main", kAppPage, false, true},
      {"computer_session", "child-7", kAppPage, false, true},
      {"computer_session", "popup-12", kAppPage, false, true},
      {"computer_session", "child7", kAppPage, false, false},
      {"computer_session", "popupx", kAppPage, false, false},
      {"computer_status", "settings", kAppPage, false, false},
      {"computer_status", "main", "https://app.norvessa.ai:443/x", false, true},
      // Other origins get nothing, listening included.
      {"computer_status", "popup-1", "https://accounts.google.com/signin", false, false},
      {"plugin:event|listen", "popup-1", "https://accounts.google.com/", false, false},
      {"computer_status", "main", "http://app.norvessa.ai/dashboard", false, false},
      {"computer_status", "main", "https://app.norvessa.ai:8443/dashboard", false, false},
      // Built-in pages.
      {"voice_overlay_ready", "voice", kVoicePage, true, true},
      {"voice_overlay_attest", "voice", kVoicePage, false, true},
      {"plugin:event|listen", "voice", kVoicePage, true, true},
      {"plugin:window|start_dragging", "main", kOffline, true, true},
      {"plugin:window|start_dragging", "quick-ask", kOffline, true, true},
      {"plugin:window|start_dragging", "child-2", kOffline, false, false},
      {"plugin:event|listen", "main", kOffline, false, true},
      {"computer_status", "main", kOffline, false, true},
      {"quick_ask_hide", "main", kOffline, false, false},
      {"computer_status", "child-2", kOffline, false, true},
      {"voice_overlay_ready", "main", kVoicePage, false, false},
  };
  PermissionAuthority authority(permission_catalogue(), build_time_grants());
  for (const auto& call : calls) {
    const auto verdict =
        authority.authorize_command(call.command, call.window, call.window, call.url);
    EXPECT_EQ(verdict.has_value(), call.before)
        << "before: " << call.command << " in " << call.window << " at " << call.url;
    if (!verdict) {
      EXPECT_EQ(verdict.error(), std::string("Command ") + call.command + " not allowed by ACL");
    }
  }
  for (const auto& capability : runtime_capabilities(app_url(kAppPage))) {
    ASSERT_TRUE(authority.resolve_capability(capability)) << capability.identifier;
  }
  for (const auto& call : calls) {
    EXPECT_EQ(
        authority.authorize_command(call.command, call.window, call.window, call.url).has_value(),
        call.after)
        << "after: " << call.command << " in " << call.window << " at " << call.url;
  }
  EXPECT_TRUE(authority.grants().denied.empty());
  EXPECT_EQ(authority.grants().allowed.at("plugin:window|start_dragging").size(), 4u);
}

TEST(PermissionTest, CapabilitiesFollowAnAppUrlFromTheEnvironmentOnly) {
  PermissionAuthority authority(permission_catalogue(), build_time_grants());
  for (const auto& capability : runtime_capabilities(app_url("http://127.0.0.1:8765/dashboard"))) {
    ASSERT_TRUE(authority.resolve_capability(capability));
  }
  EXPECT_TRUE(authority.authorize_command("computer_status", "main", "main",
                                          "http://127.0.0.1:8765/dashboard/x"));
  EXPECT_FALSE(authority.authorize_command("computer_status", "main", "main", kAppPage));
  EXPECT_FALSE(
      authority.authorize_command("computer_status", "main", "main", "http://127.0.0.1/dashboard"));
}

}  // namespace
}  // namespace nrv::app
