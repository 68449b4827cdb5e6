/*
 * Turns the framework's menu description into a GTK menu bar. fill walks the items recursively,
 * making one widget per item. It ties activation to one MenuBarActions shared by the whole bar,
 * through an ItemAction that each item widget owns. Every submenu shares one GtkAccelGroup.
 * gtk_key_of and mnemonic_text translate the framework's key names and "&" access keys into GTK's
 * forms, and standard_text supplies default labels. Editing items show their keys but never bind
 * them.
 */
#include "gtk/menu_bar.hpp"

#include <map>
#include <memory>

namespace nrv::framework::gtk {

namespace {

// What one item does when activated; owned by the item's widget.
struct ItemAction {
  // Shared by every item of one bar, so the callbacks stay alive as long as any item widget does.
  std::shared_ptr<const MenuBarActions> actions;
  MenuItem::Kind kind = MenuItem::Kind::Custom;
  std::string id;
  // Read only for Standard items; id is used for the other kinds.
  StandardItem standard{};
};

// Standard items call `standard` with which item was chosen; Custom and Check items call `custom`
// with their id. If that callback is unset, the activation is ignored.
void on_activate(GtkMenuItem*, gpointer data) {
  const auto* action = static_cast<const ItemAction*>(data);
  if (action->kind == MenuItem::Kind::Standard) {
    if (action->actions->standard) {
      action->actions->standard(action->standard);
    }
  } else if (action->actions->custom) {
    action->actions->custom(action->id);
  }
}

void connect(GtkWidget* widget, ItemAction action) {
  // The widget's data destructor frees this copy when the widget goes, so the signal's data
  // pointer stays valid for every emission.
  auto* owned = new ItemAction(std::move(action));
  g_object_set_data_full(G_OBJECT(widget), "nrv-menu-action", owned,
                         [](gpointer data) { delete static_cast<ItemAction*>(data); });
  g_signal_connect(widget, "activate", G_CALLBACK(&on_activate), owned);
}

// The editing keys the web view handles itself: shown beside their items, never bound, so the
// page still gets them first.
std::optional<GtkKey> shown_key(StandardItem which) {
  // Standard items without an editing key, such as Fullscreen or CloseWindow, show no key.
  switch (which) {
    case StandardItem::Undo:
      return GtkKey{GDK_KEY_z, GDK_CONTROL_MASK};
    case StandardItem::Redo:
      return GtkKey{GDK_KEY_z, static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK)};
    case StandardItem::Cut:
      return GtkKey{GDK_KEY_x, GDK_CONTROL_MASK};
    case StandardItem::Copy:
      return GtkKey{GDK_KEY_c, GDK_CONTROL_MASK};
    case StandardItem::Paste:
      return GtkKey{GDK_KEY_v, GDK_CONTROL_MASK};
    case StandardItem::SelectAll:
      return GtkKey{GDK_KEY_a, GDK_CONTROL_MASK};
    default:
      return std::nullopt;
  }
}

void fill(GtkMenuShell* shell, const std::vector<MenuItem>& items, GtkAccelGroup* group,
          const std::shared_ptr<const MenuBarActions>& actions) {
  for (const auto& item : items) {
    GtkWidget* widget = nullptr;
    switch (item.kind) {
      case MenuItem::Kind::Separator:
        widget = gtk_separator_menu_item_new();
        break;
      case MenuItem::Kind::Submenu: {
        widget = gtk_menu_item_new_with_mnemonic(mnemonic_text(item.text).c_str());
        GtkWidget* sub = gtk_menu_new();
        // Every submenu uses the same group, so nested accelerators work from the window too.
        gtk_menu_set_accel_group(GTK_MENU(sub), group);
        fill(GTK_MENU_SHELL(sub), item.items, group, actions);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), sub);
        break;
      }
      case MenuItem::Kind::Check:
        widget = gtk_check_menu_item_new_with_mnemonic(mnemonic_text(item.text).c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
        break;
      case MenuItem::Kind::Custom:
        widget = gtk_menu_item_new_with_mnemonic(mnemonic_text(item.text).c_str());
        break;
      case MenuItem::Kind::Standard: {
        // An empty text falls back to the platform's label. A given text is converted like any
        // other item's.
        const std::string text =
            item.text.empty() ? standard_text(item.standard) : mnemonic_text(item.text);
        widget = gtk_menu_item_new_with_mnemonic(text.c_str());
        if (const auto key = shown_key(item.standard)) {
          // The key is only drawn on the label and never added to the group, so the web view still
          // receives it.
          if (auto* label = GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(widget)))) {
            gtk_accel_label_set_accel(label, key->keyval, key->modifiers);
          }
        }
        break;
      }
    }
    gtk_widget_set_sensitive(widget, item.enabled);
    if (item.kind == MenuItem::Kind::Custom || item.kind == MenuItem::Kind::Check ||
        item.kind == MenuItem::Kind::Standard) {
      // Separators and submenu headers get no action.
      connect(widget, ItemAction{actions, item.kind, item.id, item.standard});
    }
    // Standard items are left out so that their keys reach the page. An accelerator that fails to
    // parse, or has no GTK key, is silently dropped.
    if ((item.kind == MenuItem::Kind::Custom || item.kind == MenuItem::Kind::Check) &&
        item.accelerator) {
      if (auto parsed = parse_accelerator(*item.accelerator)) {
        if (const auto key = gtk_key_of(*parsed)) {
          gtk_widget_add_accelerator(widget, "activate", group, key->keyval, key->modifiers,
                                     GTK_ACCEL_VISIBLE);
        }
      }
    }
    gtk_menu_shell_append(shell, widget);
  }
}

}  // namespace

// For example, "F12" gives GDK_KEY_F1 + 11, while "F0" and "F25" give nothing. A lone "F" takes
// the single-character branch, and "Fx" gives nothing.
std::optional<GtkKey> gtk_key_of(const Accelerator& accelerator) {
  static const std::map<std::string, guint> named = {
      {"Space", GDK_KEY_space},    {"Enter", GDK_KEY_Return},        {"Tab", GDK_KEY_Tab},
      {"Escape", GDK_KEY_Escape},  {"Backspace", GDK_KEY_BackSpace}, {"Delete", GDK_KEY_Delete},
      {"Insert", GDK_KEY_Insert},  {"Home", GDK_KEY_Home},           {"End", GDK_KEY_End},
      {"PageUp", GDK_KEY_Page_Up}, {"PageDown", GDK_KEY_Page_Down},  {"Up", GDK_KEY_Up},
      {"Down", GDK_KEY_Down},      {"Left", GDK_KEY_Left},           {"Right", GDK_KEY_Right},
  };
  GtkKey out;
  const std::string& key = accelerator.key;
  if (const auto found = named.find(key); found != named.end()) {
    out.keyval = found->second;
  } else if (key.size() >= 2 && key[0] == 'F' &&
             key.find_first_not_of("0123456789", 1) == std::string::npos) {
    const int number = std::stoi(key.substr(1));
    if (number < 1 || number > 24) {
      return std::nullopt;
    }
    out.keyval = GDK_KEY_F1 + static_cast<guint>(number - 1);
  } else if (key.size() == 1) {
    // Lowercased so that "A" and "a" bind the same key; Shift comes only from the modifiers.
    out.keyval = gdk_keyval_to_lower(gdk_unicode_to_keyval(static_cast<guint32>(key[0])));
  } else {
    return std::nullopt;
  }
  unsigned modifiers = 0;
  if (accelerator.modifiers & Accelerator::Control) modifiers |= GDK_CONTROL_MASK;
  // GDK names Alt as MOD1.
  if (accelerator.modifiers & Accelerator::Alt) modifiers |= GDK_MOD1_MASK;
  if (accelerator.modifiers & Accelerator::Shift) modifiers |= GDK_SHIFT_MASK;
  if (accelerator.modifiers & Accelerator::Super) modifiers |= GDK_SUPER_MASK;
  out.modifiers = static_cast<GdkModifierType>(modifiers);
  return out;
}

// For example, "Save &As" becomes "Save _As", "A&&B" becomes "A&B", and "a_b" becomes "a__b",
// which GTK shows as a literal underscore. A trailing lone "&" becomes "_".
std::string mnemonic_text(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&') {
      if (i + 1 < text.size() && text[i + 1] == '&') {
        out += '&';
        ++i;
      } else {
        out += '_';
      }
    } else if (text[i] == '_') {
      out += "__";
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string standard_text(StandardItem which) {
  switch (which) {
    case StandardItem::Undo:
      return "_Undo";
    case StandardItem::Redo:
      return "_Redo";
    case StandardItem::Cut:
      return "Cu_t";
    case StandardItem::Copy:
      return "_Copy";
    case StandardItem::Paste:
      return "_Paste";
    case StandardItem::SelectAll:
      return "Select _All";
    case StandardItem::Fullscreen:
      return "Toggle Full Screen";
    case StandardItem::Minimize:
      return "_Minimize";
    case StandardItem::Maximize:
      return "Maximize";
    case StandardItem::CloseWindow:
      return "Close";
  }
  // Reached only for a value the switch does not name; the label is then empty.
  return {};
}

GtkWidget* build_menu_bar(const Menu& menu, GtkAccelGroup* group, const MenuBarActions& actions) {
  GtkWidget* bar = gtk_menu_bar_new();
  // The actions are copied once into a shared object for all items. show_all lets the caller just
  // pack the bar.
  fill(GTK_MENU_SHELL(bar), menu.items, group, std::make_shared<const MenuBarActions>(actions));
  gtk_widget_show_all(bar);
  return bar;
}

}  // namespace nrv::framework::gtk
