/*
 * Tests the application menu. app_menu's five submenus are flattened into lines by describe and
 * compared with a table of expected entries. build_app_menu installs the menu on the fake backend
 * or passes the backend's error through. The default setup parts carry the install step, and the
 * main window spec then flags the app menu.
 */
#include "windows/app_menu.hpp"

#include <gtest/gtest.h>

#include "setup/setup_app.hpp"
#include "shell_app.hpp"
#include "windows/main_window.hpp"

namespace nrv::app {
namespace {

using framework::MenuItem;
using framework::StandardItem;

// One entry as a line: "custom id|text|accelerator", "standard <n>|text", "separator".
std::string describe(const MenuItem& item) {
  switch (item.kind) {
    case MenuItem::Kind::Custom:
      // Disabled entries get a " disabled" suffix; a custom item without an accelerator shows "-".
      return "custom " + item.id + "|" + item.text + "|" + item.accelerator.value_or("-") +
             (item.enabled ? "" : " disabled");
    case MenuItem::Kind::Standard:
      // Standard items are identified by their enum value as a number, so expected lines are built
      // through the same function rather than written out.
      return "standard " + std::to_string(static_cast<int>(item.standard)) + "|" + item.text +
             (item.enabled ? "" : " disabled");
    case MenuItem::Kind::Separator:
      return "separator";
    // Nested submenus and any other kind fall here, so an unexpected nesting shows up as a
    // mismatch.
    default:
      return "other " + item.text;
  }
}

TEST(AppMenu, HoldsFiveSubmenusWithTheirItemsIdsTextsAndAccelerators) {
  const auto std_item = [](StandardItem which, const std::string& text = {}) {
    // Building expected lines through describe keeps the table independent of the enum's numbering
    // and of the default texts.
    return describe(MenuItem::standard_item(which, text));
  };
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected{
      {"Edit",
       {std_item(StandardItem::Undo), std_item(StandardItem::Redo), "separator",
        std_item(StandardItem::Cut), std_item(StandardItem::Copy), std_item(StandardItem::Paste),
        std_item(StandardItem::SelectAll)}},
      {"Go",
       {"custom go-home|Home|CmdOrCtrl+1", "custom go-chat|Chat|CmdOrCtrl+2",
        "custom go-tasks|Tasks|CmdOrCtrl+3", "custom new-chat|New chat|CmdOrCtrl+N",
        "custom quick-ask|Quick ask|Alt+Space"}},
      {"View",
       {"custom reload|Reload|CmdOrCtrl+R", "separator", std_item(StandardItem::Fullscreen)}},
      {"Window",
       {std_item(StandardItem::Minimize), std_item(StandardItem::Maximize, "Zoom"), "separator",
        std_item(StandardItem::CloseWindow)}},
      {"Help", {"custom check-for-updates|Check for Updates\u2026|-"}},
  };
  const auto menu = app_menu();
  // Asserted rather than expected, so the indexing below cannot run past the menu.
  ASSERT_EQ(menu.items.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& submenu = menu.items[i];
    EXPECT_EQ(submenu.kind, MenuItem::Kind::Submenu);
    EXPECT_EQ(submenu.text, expected[i].first);
    EXPECT_TRUE(submenu.enabled);
    std::vector<std::string> lines;
    for (const auto& item : submenu.items) {
      lines.push_back(describe(item));
    }
    EXPECT_EQ(lines, expected[i].second) << expected[i].first;
  }
  // The single character U+2026, not three full stops.
  EXPECT_TRUE(menu.items[4].items[0].text.ends_with("\xE2\x80\xA6"));
}

class AppMenuInstall : public test::ShellApp {};

TEST_F(AppMenuInstall, IsInstalledAsTheApplicationMenuOrReportsTheFailure) {
  ASSERT_TRUE(build_app_menu(*app).has_value());
  ASSERT_TRUE(fake->app_menu.has_value());
  EXPECT_EQ(fake->app_menu->items.size(), 5u);
  // items[1] is the Go submenu, whose first entry is go-home.
  EXPECT_EQ(fake->app_menu->items[1].items[0].id, "go-home");

  // With the backend refusing, the error text is returned verbatim and nothing is installed.
  fake->failing_menu = "no menu bar";
  auto failed = build_app_menu(*app);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "no menu bar");
}

TEST_F(AppMenuInstall, SetUpInstallsItAndTheMainWindowCarriesIt) {
  const auto parts = default_setup_parts();
  // parts.build_app_menu is a callable and is checked for being set before it is called.
  ASSERT_TRUE(static_cast<bool>(parts.build_app_menu));
  ASSERT_TRUE(parts.build_app_menu(*app).has_value());
  EXPECT_TRUE(fake->app_menu.has_value());
  auto shell = manage_shell();
  ASSERT_TRUE(create_main_window(*app, shell->app_url).has_value());
  // The main window is created after the menu is installed, and its spec carries the app menu
  // flag.
  EXPECT_TRUE(fake->window("main")->spec().app_menu);
}

}  // namespace
}  // namespace nrv::app
