/*
 * Tests the permission layer: glob and URL pattern matching, command key naming, the built-in
 * module manifests, the app manifest, and PermissionAuthority. PermissionAuthority resolves
 * capabilities against a catalogue of manifests keyed by module, and each resolved permission
 * appends allow or deny grants per command to a grant table. authorize_command then checks a
 * command key, window label, webview label and page URL against that table. The Authority fixture
 * builds its catalogue from every framework manifest plus an app manifest for ping and pong.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <set>

#include "nrv/framework/permissions.hpp"

namespace nrv::framework {
namespace {

TEST(GlobMatches, StarMatchesAnyRunOfCharacters) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  // '*' matches any run of characters, including none ('child-*' matches 'child-'); the match is
  // case-sensitive and must cover the whole text, so a trailing space fails.
  const Case cases[] = {
      {"main", "main", true},        {"main", "Main", false},      {"main", "main ", false},
      {"child-*", "child-7", true},  {"child-*", "child-", true},  {"child-*", "child7", false},
      {"popup-*", "popup-12", true}, {"popup-*", "popupx", false}, {"*", "", true},
      {"a*b*c", "axxbyyc", true},    {"a*b*c", "axxbyy", false},   {"*-ask", "quick-ask", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob_matches(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
  }
}

TEST(UrlPatternMatches, ComparesOriginAndPathOnly) {
  struct Case {
    const char* pattern;
    const char* url;
    bool matches;
  };
  // Only scheme, host, port and path count: query and fragment are ignored, port 443 on https
  // equals no port, and the host compares without case. A host that merely begins with the
  // pattern's host does not match, nor does the pattern host given as user info or appearing only
  // in the query.
  const Case cases[] = {
      {"https://app.example.com/*", "https://app.example.com/dashboard?x=1#top", true},
      {"https://app.example.com/*", "https://app.example.com", true},
      {"https://app.example.com/*", "https://app.example.com:443/a", true},
      {"https://app.example.com/*", "https://APP.example.com/a", true},
      {"https://app.example.com/*", "https://app.example.com:8443/a", false},
      {"https://app.example.com/*", "http://app.example.com/a", false},
      {"https://app.example.com/*", "https://app.example.com.evil.test/a", false},
      {"https://app.example.com/*", "https://app.example.com@evil.test/a", false},
      {"https://app.example.com/*", "https://evil.test/?https://app.example.com/", false},
      {"http://127.0.0.1:8765/*", "http://127.0.0.1:8765/dashboard", true},
      {"http://127.0.0.1:8765/*", "http://127.0.0.1/dashboard", false},
      {"https://app.example.com/*", "nrv://files.invalid/offline.html", false},
      {"https://app.example.com/*", "not a url", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url_pattern_matches(c.pattern, c.url), c.matches) << c.pattern << " ~ " << c.url;
  }
}

// Commands of the '__app-acl__' manifest stay bare; any other module becomes
// 'plugin:<module>|<command>' with a leading 'core:' dropped, e.g. 'core:window' and
// 'start_dragging' give 'plugin:window|start_dragging'.
TEST(CommandKey, AppCommandsBareOthersPrefixed) {
  EXPECT_EQ(command_key("__app-acl__", "voice_overlay_ready"), "voice_overlay_ready");
  EXPECT_EQ(command_key("core:event", "listen"), "plugin:event|listen");
  EXPECT_EQ(command_key("core:window", "start_dragging"), "plugin:window|start_dragging");
  EXPECT_EQ(command_key("deep-link", "get_current"), "plugin:deep-link|get_current");
}

// Counts distinct command names across all entries, allow and deny alike; a set is needed because
// each command appears in both an allow and a deny entry, so counting entries would double it.
std::size_t count_commands(const PermissionManifest& manifest) {
  std::set<std::string> commands;
  for (const auto& [id, entry] : manifest.permissions) {
    commands.insert(entry.allow_commands.begin(), entry.allow_commands.end());
    commands.insert(entry.deny_commands.begin(), entry.deny_commands.end());
  }
  return commands.size();
}

TEST(FrameworkManifests, ModulesCommandsAndPermissions) {
  const auto catalogue = framework_permission_manifests();
  struct Row {
    const char* key;
    std::size_t commands;
    std::size_t permissions;
    std::size_t default_set;
  };
  // Columns are distinct commands, permission entries and default-set size. Most modules have two
  // entries per command, an allow and a deny. Dialog and opener differ because several entries
  // share one command and opener has no deny-default-urls, while core has no commands and a
  // default set naming other modules' defaults.
  const Row rows[] = {
      {"autostart", 3, 6, 3},
      {"core", 0, 0, 9},
      {"core:app", 18, 36, 8},
      {"core:event", 4, 8, 4},
      {"core:image", 5, 10, 5},
      {"core:menu", 22, 44, 22},
      {"core:path", 9, 18, 9},
      {"core:resources", 1, 2, 1},
      {"core:tray", 16, 32, 16},
      {"core:webview", 18, 36, 4},
      {"core:window", 79, 158, 28},
      {"deep-link", 4, 8, 1},
      {"dialog", 3, 10, 3},
      {"global-shortcut", 5, 10, 0},
      {"log", 1, 2, 1},
      {"notification", 17, 34, 17},
      {"opener", 3, 7, 3},
      {"updater", 4, 8, 4},
      {"window-state", 3, 6, 3},
  };
  // Equal size plus a successful find for every row means the catalogue holds exactly these 19
  // modules.
  ASSERT_EQ(catalogue.size(), std::size(rows));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    const auto found = catalogue.find(row.key);
    ASSERT_NE(found, catalogue.end());
    const auto& manifest = found->second;
    EXPECT_EQ(count_commands(manifest), row.commands);
    EXPECT_EQ(manifest.permissions.size(), row.permissions);
    ASSERT_TRUE(manifest.default_set.has_value());
    EXPECT_EQ(manifest.default_set->identifier, "default");
    EXPECT_EQ(manifest.default_set->permissions.size(), row.default_set);
    EXPECT_TRUE(manifest.permission_groups.empty());
    EXPECT_FALSE(manifest.global_scope_schema.has_value());
    for (const auto& name : manifest.default_set->permissions) {
      // core's default set names qualified entries such as 'core:path:default', and core's own
      // permission map is empty, so core is skipped.
      if (row.key != std::string("core")) {
        EXPECT_TRUE(manifest.permissions.contains(name)) << name;
      }
    }
    for (const auto& [id, entry] : manifest.permissions) {
      EXPECT_EQ(id, entry.identifier);
      EXPECT_FALSE(entry.description || entry.platforms || entry.version);
      // Every command has its allow and deny pair.
      for (const auto& command : entry.allow_commands) {
        // The matching deny may sit in any entry of the manifest: dialog's allow-ask,
        // allow-confirm and allow-message all allow 'message', whose deny is in deny-confirm.
        EXPECT_TRUE(std::any_of(manifest.permissions.begin(), manifest.permissions.end(),
                                [&](const auto& p) {
                                  return std::find(p.second.deny_commands.begin(),
                                                   p.second.deny_commands.end(),
                                                   command) != p.second.deny_commands.end();
                                }))
            << command;
      }
    }
  }
}

TEST(FrameworkManifests, StatedDefaultSetsAndExceptions) {
  const auto catalogue = framework_permission_manifests();
  // The vector comparison also fixes the order of the nine qualified defaults.
  EXPECT_EQ(catalogue.at("core").default_set->permissions,
            (std::vector<std::string>{
                "core:path:default", "core:event:default", "core:window:default",
                "core:webview:default", "core:app:default", "core:image:default",
                "core:resources:default", "core:menu:default", "core:tray:default"}));
  EXPECT_EQ(catalogue.at("autostart").default_set->permissions,
            (std::vector<std::string>{"allow-enable", "allow-disable", "allow-is-enabled"}));
  const auto& window = catalogue.at("core:window").default_set->permissions;
  // Start dragging has its own permission but is left out of the window default set, while
  // internal toggle maximize is in it exactly once.
  EXPECT_EQ(std::count(window.begin(), window.end(), "allow-start-dragging"), 0);
  EXPECT_EQ(std::count(window.begin(), window.end(), "allow-internal-toggle-maximize"), 1);
  EXPECT_TRUE(catalogue.at("core:window").permissions.contains("allow-start-dragging"));
  EXPECT_EQ(
      catalogue.at("core:event").default_set->permissions,
      (std::vector<std::string>{"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}));

  const auto& dialog = catalogue.at("dialog").permissions;
  for (const char* id : {"allow-ask", "allow-confirm", "allow-message"}) {
    EXPECT_EQ(dialog.at(id).allow_commands, std::vector<std::string>{"message"}) << id;
  }
  EXPECT_EQ(dialog.at("deny-confirm").deny_commands, std::vector<std::string>{"message"});

  const auto& opener = catalogue.at("opener").permissions;
  const auto& urls = opener.at("allow-default-urls");
  EXPECT_TRUE(urls.allow_commands.empty());
  ASSERT_TRUE(urls.allow_scope.has_value());
  // Comparing parsed JSON keeps the check independent of the whitespace and line break inside the
  // literal.
  EXPECT_EQ(nrv::Json(*urls.allow_scope),
            nrv::Json::parse(R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},
                                 {"url":"https://*"}])"));
  EXPECT_FALSE(opener.contains("deny-default-urls"));
  // Counts entries with any scope across every manifest; a total of one, with allow-default-urls
  // already shown to have a scope, means no other permission carries one.
  std::size_t scopes = 0;
  for (const auto& [key, manifest] : catalogue) {
    for (const auto& [id, entry] : manifest.permissions) {
      scopes += entry.allow_scope || entry.deny_scope ? 1 : 0;
    }
  }
  EXPECT_EQ(scopes, 1u);
}

TEST(AppManifest, AllowAndDenyPerCommand) {
  // Each command gets an allow-<name> and a deny-<name> entry, with underscores turned into
  // hyphens, so two commands give four entries and no default set.
  const auto manifest = app_permission_manifest({"quick_ask_hide", "computer_status"});
  EXPECT_FALSE(manifest.default_set.has_value());
  ASSERT_EQ(manifest.permissions.size(), 4u);
  EXPECT_EQ(manifest.permissions.at("allow-quick-ask-hide").allow_commands,
            std::vector<std::string>{"quick_ask_hide"});
  EXPECT_EQ(manifest.permissions.at("deny-computer-status").deny_commands,
            std::vector<std::string>{"computer_status"});
  // Entry ids are ordered by bytes: 'allow-computer-status' comes before 'allow-quick-ask-hide'
  // because 'c' sorts before 'q'.
  EXPECT_EQ(manifest.permissions.begin()->first, "allow-computer-status");  // byte order
}

class Authority : public ::testing::Test {
 protected:
  static PermissionCatalogue catalogue() {
    auto all = framework_permission_manifests();
    all.emplace("__app-acl__", app_permission_manifest({"ping", "pong"}));
    return all;
  }
  // Covers both local pages and one remote origin pattern, so each command of a resolved
  // permission yields two grants, a local one and a remote one.
  static RuntimeCapability capability(std::string id, std::vector<std::string> windows,
                                      std::vector<std::string> permissions) {
    RuntimeCapability made;
    made.identifier = std::move(id);
    made.remote_urls = {"https://app.example.com/*"};
    made.local = true;
    made.windows = std::move(windows);
    made.permissions = std::move(permissions);
    return made;
  }
};

TEST_F(Authority, RefusesWhatNoGrantAllows) {
  PermissionAuthority authority(catalogue(), {});
  // The arguments are command key, window label, webview label and page URL; with no capability
  // resolved and an empty table, ping is refused with this message.
  const auto refused =
      authority.authorize_command("ping", "main", "main", "https://app.example.com/");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Command ping not allowed by ACL");
}

TEST_F(Authority, CapabilityGrantsByContextAndWindow) {
  PermissionAuthority authority(catalogue(), {});
  ASSERT_TRUE(authority.resolve_capability(
      capability("pages", {"main", "child-*"}, {"allow-ping", "core:event:allow-listen"})));
  struct Case {
    const char* key;
    const char* window;
    const char* url;
    bool allowed;
  };
  // Window labels go through glob matching, so 'child3' misses 'child-*'. Another origin fails the
  // remote grant, while a local page passes the local one. pong has no permission, and
  // 'core:event:allow-listen' grants listen under its plugin key but not unlisten.
  const Case cases[] = {
      {"ping", "main", "https://app.example.com/dashboard", true},
      {"ping", "child-3", "https://app.example.com/x", true},
      {"ping", "child3", "https://app.example.com/x", false},
      {"ping", "quick-ask", "https://app.example.com/x", false},
      {"ping", "main", "https://accounts.example.org/", false},
      {"ping", "main", "nrv://files.invalid/offline.html", true},  // local too
      {"pong", "main", "https://app.example.com/", false},
      {"plugin:event|listen", "main", "https://app.example.com/", true},
      {"plugin:event|unlisten", "main", "https://app.example.com/", false},
  };
  for (const auto& c : cases) {
    // Window and webview label are the same here, so only the capability's window patterns decide.
    EXPECT_EQ(authority.authorize_command(c.key, c.window, c.window, c.url).has_value(), c.allowed)
        << c.key << " in " << c.window << " at " << c.url;
  }
}

TEST_F(Authority, WebviewPatternsAlsoGrant) {
  PermissionAuthority authority(catalogue(), {});
  // With no window patterns, only the webview pattern can grant: webview 'panel-1' is allowed and
  // 'other' is not, whatever the window label.
  auto by_webview = capability("views", {}, {"allow-ping"});
  by_webview.webviews = {"panel-*"};
  ASSERT_TRUE(authority.resolve_capability(by_webview));
  EXPECT_TRUE(authority.authorize_command("ping", "other", "panel-1", "https://app.example.com/"));
  EXPECT_FALSE(authority.authorize_command("ping", "other", "other", "https://app.example.com/"));
}

TEST_F(Authority, GrantsAreAppendedInOrder) {
  GrantTable table;
  // A build-time grant given to the constructor stays first, and resolved capabilities append
  // after it.
  table.allowed["ping"] = {CommandGrant{GrantContext::local(), {"voice"}, {}, std::nullopt}};
  PermissionAuthority authority(catalogue(), table);
  ASSERT_TRUE(authority.resolve_capability(capability("a", {"main"}, {"allow-ping"})));
  ASSERT_TRUE(authority.resolve_capability(capability("b", {"popup-*"}, {"allow-ping"})));
  const auto grants = authority.grants().allowed.at("ping");
  // One build-time grant plus two per capability (local, then remote) gives 5: entries 1 and 2
  // come from 'a', entries 3 and 4 from 'b'.
  ASSERT_EQ(grants.size(), 5u);  // the build-time one, then local and remote of each
  EXPECT_EQ(grants[0].windows, std::vector<std::string>{"voice"});
  EXPECT_EQ(grants[1].context, GrantContext::local());
  EXPECT_EQ(grants[2].context, GrantContext::remote("https://app.example.com/*"));
  EXPECT_EQ(grants[1].windows, std::vector<std::string>{"main"});
  EXPECT_EQ(grants[4].windows, std::vector<std::string>{"popup-*"});
  EXPECT_FALSE(grants[4].scope_id.has_value());
}

TEST_F(Authority, UnknownPermissionFailsAndAddsNothing) {
  PermissionAuthority authority(catalogue(), {});
  // allow-ping would resolve, but the unknown second permission fails the call, and the empty
  // table below shows a capability is applied whole or not at all.
  const auto failed = authority.resolve_capability(
      capability("bad", {"main"}, {"allow-ping", "core:event:allow-fly"}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Permission core:event:allow-fly not found");
  // A module missing from the catalogue fails the same way.
  EXPECT_FALSE(authority.resolve_capability(capability("bad", {"main"}, {"nowhere:allow-x"})));
  EXPECT_TRUE(authority.grants().allowed.empty());
  EXPECT_FALSE(authority.authorize_command("ping", "main", "main", "https://app.example.com/"));
}

TEST_F(Authority, DenyGrantOutweighsAllow) {
  PermissionAuthority authority(catalogue(), {});
  ASSERT_TRUE(authority.resolve_capability(capability("a", {"main"}, {"allow-ping"})));
  // A deny from any capability refuses the command even though allow-ping matches the same window
  // and URL.
  ASSERT_TRUE(authority.resolve_capability(capability("b", {"main"}, {"deny-ping"})));
  EXPECT_FALSE(authority.authorize_command("ping", "main", "main", "https://app.example.com/"));
}

TEST_F(Authority, CapabilityForAnotherPlatformAddsNothing) {
  PermissionAuthority authority(catalogue(), {});
  auto elsewhere = capability("mac", {"main"}, {"allow-ping"});
  // When the running platform is not listed, resolution still succeeds but adds no grant.
  elsewhere.platforms = std::vector<std::string>{"macOS"};
  ASSERT_TRUE(authority.resolve_capability(elsewhere));
  EXPECT_TRUE(authority.grants().allowed.empty());
}

}  // namespace
}  // namespace nrv::framework
