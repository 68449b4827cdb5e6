/*
 * Builds the application menu as plain data and hands it to the framework. It has five submenus in
 * a fixed order. Each is made of standard items, whose texts the platform fills in, and custom
 * items given an identifier, a label and an optional shortcut. build_app_menu is the one step here
 * that touches the application.
 */
#include "windows/app_menu.hpp"

namespace nrv::app {

using framework::Menu;
using framework::MenuItem;
using framework::StandardItem;

Menu app_menu() {
  // Standard items carry the platform's own texts, but for the maximize item.
  std::vector<MenuItem> edit{
      MenuItem::standard_item(StandardItem::Undo),
      MenuItem::standard_item(StandardItem::Redo),
      MenuItem::separator(),
      MenuItem::standard_item(StandardItem::Cut),
      MenuItem::standard_item(StandardItem::Copy),
      MenuItem::standard_item(StandardItem::Paste),
      MenuItem::standard_item(StandardItem::SelectAll),
  };
  // The first argument of each custom item is the identifier the menu handler matches, so it has
  // to change together with that handler; CmdOrCtrl is the framework's shortcut word for Command
  // on macOS and Control elsewhere.
  std::vector<MenuItem> go{
      MenuItem::custom("go-home", "Home", "CmdOrCtrl+1"),
      MenuItem::custom("go-chat", "Chat", "CmdOrCtrl+2"),
      MenuItem::custom("go-tasks", "Tasks", "CmdOrCtrl+3"),
      MenuItem::custom("new-chat", "New chat", "CmdOrCtrl+N"),
      MenuItem::custom("quick-ask", "Quick ask", "Alt+Space"),
  };
  std::vector<MenuItem> view{
      MenuItem::custom("reload", "Reload", "CmdOrCtrl+R"),
      MenuItem::separator(),
      MenuItem::standard_item(StandardItem::Fullscreen),
  };
  std::vector<MenuItem> window{
      MenuItem::standard_item(StandardItem::Minimize),
      MenuItem::standard_item(StandardItem::Maximize, "Zoom"),
      MenuItem::separator(),
      MenuItem::standard_item(StandardItem::CloseWindow),
  };
  std::vector<MenuItem> help{
      MenuItem::custom("check-for-updates", "Check for Updates\u2026"),
  };
  // Submenus are pushed in the order the menu bar shows them; each vector is moved in and not used
  // afterwards.
  Menu menu;
  menu.items.push_back(MenuItem::submenu("Edit", std::move(edit)));
  menu.items.push_back(MenuItem::submenu("Go", std::move(go)));
  menu.items.push_back(MenuItem::submenu("View", std::move(view)));
  menu.items.push_back(MenuItem::submenu("Window", std::move(window)));
  menu.items.push_back(MenuItem::submenu("Help", std::move(help)));
  return menu;
}

// Passes the framework's result through unchanged: success, or its error text.
std::expected<void, std::string> build_app_menu(const framework::App& app) {
  return app.set_menu(app_menu());
}

}  // namespace nrv::app
