#pragma once

#include <optional>
#include <string>
#include <vector>

namespace nrv::framework {

// The platform's standard menu items: built with the platform's texts and behaviour.
enum class StandardItem {
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  Fullscreen,
  Minimize,
  Maximize,
  CloseWindow,
};

struct MenuItem {
  enum class Kind { Custom, Check, Separator, Standard, Submenu };
  Kind kind = Kind::Custom;
  std::string id;    // Custom and Check: what a menu event carries
  std::string text;  // Standard: empty for the platform's own text
  // In the menu library's form: modifiers and a key joined by "+", "CmdOrCtrl" being Ctrl here.
  std::optional<std::string> accelerator;
  bool enabled = true;
  bool checked = false;         // Check
  StandardItem standard{};      // Standard
  std::vector<MenuItem> items;  // Submenu

  static MenuItem custom(std::string id, std::string text,
                         std::optional<std::string> accelerator = std::nullopt);
  static MenuItem check(std::string id, std::string text, bool checked,
                        std::optional<std::string> accelerator = std::nullopt);
  static MenuItem separator();
  static MenuItem standard_item(StandardItem which, std::string text = {});
  static MenuItem submenu(std::string text, std::vector<MenuItem> items);

  MenuItem& disabled() {
    enabled = false;
    return *this;
  }
};

struct Menu {
  std::vector<MenuItem> items;
};

// A click on an enabled custom or check item of the application menu or a tray menu.
struct MenuEvent {
  std::string id;
};

}  // namespace nrv::framework
