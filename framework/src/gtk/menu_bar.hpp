#pragma once

// The application menu as a GTK menu bar inside a window: custom items report their id, standard
// items act on the window they sit in, and accelerators of custom items work while the window
// has the keyboard focus.

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "nrv/framework/accelerator.hpp"
#include "nrv/framework/menu.hpp"

namespace nrv::framework::gtk {

struct MenuBarActions {
  std::function<void(const std::string& id)> custom;
  std::function<void(StandardItem which)> standard;
};

// A key and modifiers as GTK's accelerators take them.
struct GtkKey {
  guint keyval = 0;
  GdkModifierType modifiers{};
};

// The GTK form of an accelerator; nothing for a key GTK does not know.
std::optional<GtkKey> gtk_key_of(const Accelerator& accelerator);

// A menu text with its access key as GTK writes it: "&" marks the access key ("&&" is an "&"),
// and an "_" of the text stays an "_".
std::string mnemonic_text(std::string_view text);

// The platform's text of a standard item, with its access key.
std::string standard_text(StandardItem which);

// The menu bar for the items (submenus at the top level), its accelerators added to `group`.
GtkWidget* build_menu_bar(const Menu& menu, GtkAccelGroup* group, const MenuBarActions& actions);

}  // namespace nrv::framework::gtk
