// Finding the private browser's configuration: its folder, the helper and the installed browser.

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "nrv/computer/browser_config.hpp"
#include "nrv/test/temp_dir.hpp"

namespace nrv {
namespace {

namespace fs = std::filesystem;

// The candidates come in a fixed order, and locate_browser takes the first one present.
TEST(LocateBrowser, CandidatesInOrderOfPreference) {
  EXPECT_EQ(browser_candidates(),
            (std::vector<fs::path>{"/opt/google/chrome/chrome", "/opt/microsoft/msedge/msedge",
                                   "/usr/lib/chromium/chromium"}));
}

TEST(LocateBrowser, TheFirstInstalledBrowserWins) {
  // The paths are relative so each case can join them under its own temporary root.
  const fs::path chrome = "opt/google/chrome/chrome";
  const fs::path edge = "opt/microsoft/msedge/msedge";
  const fs::path chromium = "usr/lib/chromium/chromium";
  struct Case {
    const char* name;
    std::vector<fs::path> files;
    std::vector<fs::path> folders;
    std::optional<fs::path> chosen;
  };
  // A folder at a candidate path does not count as installed, so the search moves on to the next
  // candidate.
  const std::vector<Case> cases = {
      {"all three", {chrome, edge, chromium}, {}, chrome},
      {"edge and chromium", {edge, chromium}, {}, edge},
      {"chromium only", {chromium}, {}, chromium},
      {"none", {}, {}, std::nullopt},
      {"chrome is a folder", {edge}, {chrome}, edge},
      {"every candidate a folder", {}, {chrome, edge, chromium}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir root;
    for (const auto& file : c.files) {
      fs::create_directories((root.path() / file).parent_path());
      test::write_file(root.path() / file, "binary");
    }
    for (const auto& folder : c.folders) {
      fs::create_directories(root.path() / folder);
    }
    // Setting root redirects the lookup under the temporary folder, so the expected path is that
    // root joined with the chosen candidate.
    BrowserConfig config = locate_browser({.root = root.path()});
    std::optional<fs::path> expected;
    if (c.chosen) {
      expected = root.path() / *c.chosen;
    }
    EXPECT_EQ(config.executable, expected);
  }
}

TEST(LocateBrowser, HelperAndFolders) {
  test::TempDir root;
  struct Case {
    const char* name;
    BrowserLocation where;
    std::optional<fs::path> helper;
    fs::path data_dir;
  };
  // A set helper path is used as given, even though no file is there, and an empty one counts as
  // unset. Otherwise the helper is looked for under the resources folder at
  // bin/agent-browser/agent-browser. data_dir is the data folder plus "browser", or empty when no
  // data folder is given.
  const std::vector<Case> cases = {
      {"variable wins, unchanged and unchecked",
       {.agent_browser_path = fs::path("/nowhere/ab"),
        .resources_folder = fs::path("/app/resources"),
        .data_folder = fs::path("/home/u/.local/share/ai.norvessa.desktop")},
       fs::path("/nowhere/ab"),
       "/home/u/.local/share/ai.norvessa.desktop/browser"},
      {"empty variable counts as unset",
       {.agent_browser_path = fs::path(), .resources_folder = fs::path("/app/resources")},
       fs::path("/app/resources/bin/agent-browser/agent-browser"),
       ""},
      {"resources folder",
       {.resources_folder = fs::path("/app/resources"), .data_folder = fs::path("/d")},
       fs::path("/app/resources/bin/agent-browser/agent-browser"),
       "/d/browser"},
      {"neither", {.data_folder = fs::path("/d")}, std::nullopt, "/d/browser"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's location is copied so its root can point at the shared temporary folder.
    BrowserLocation where = c.where;
    where.root = root.path();
    BrowserConfig config = locate_browser(where);
    EXPECT_EQ(config.agent_browser, c.helper);
    EXPECT_EQ(config.data_dir, c.data_dir);
    EXPECT_TRUE(config.requires_executable);
    EXPECT_NE(config.system, nullptr);
    EXPECT_NE(config.runner, nullptr);
    EXPECT_NE(config.start_lock, nullptr);
    EXPECT_EQ(config.platform, Platform::Linux);
    // root_user is expected to follow the process's effective user id.
    EXPECT_EQ(config.root_user, geteuid() == 0);
  }
  // Nothing is created while the configuration is found.
  EXPECT_TRUE(fs::is_empty(root.path()));
}

TEST(LocateBrowser, DownloadsGoWhereTheUserSettingsSay) {
  test::TempDir home;
  // HOME and XDG_CONFIG_HOME both point into the temporary folder, so the lookup reads only the
  // settings each case writes.
  test::ScopedEnv home_variable("HOME", home.path().c_str());
  test::ScopedEnv config_variable("XDG_CONFIG_HOME", (home / "config").c_str());
  fs::create_directories(home / "config");
  struct Case {
    const char* name;
    std::optional<std::string> settings;
    fs::path folder;
  };
  // Only a quoted value is taken, and it must be either an absolute path or start with $HOME. A
  // relative or unquoted value, or a file without the download entry, falls back to
  // HOME/Downloads.
  const std::vector<Case> cases = {
      {"no settings", std::nullopt, home / "Downloads"},
      {"below the home folder", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n", home / "Fetched"},
      {"anywhere", "# made by hand\nXDG_DOWNLOAD_DIR=\"/srv/files\"\n", "/srv/files"},
      {"other folders only", "XDG_MUSIC_DIR=\"$HOME/Music\"\n", home / "Downloads"},
      {"a relative folder", "XDG_DOWNLOAD_DIR=\"files\"\n", home / "Downloads"},
      {"unquoted", "XDG_DOWNLOAD_DIR=$HOME/Fetched\n", home / "Downloads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The settings file is removed first so one case's file does not carry over into the next
    // case.
    fs::remove(home / "config" / "user-dirs.dirs");
    if (c.settings) {
      std::ofstream(home / "config" / "user-dirs.dirs") << *c.settings;
    }
    EXPECT_EQ(browser_download_folder(), c.folder);
  }
}

}  // namespace
}  // namespace nrv
