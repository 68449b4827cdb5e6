// The application menu on the GTK backend: a menu bar in the windows built to carry it, custom
// items and their accelerators reaching the menu handler, and editing items acting on the page.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <mutex>

#include "gtk/menu_bar.hpp"
#include "gui_harness.hpp"
#include "nrv/test/wait.hpp"

namespace nrv::framework::testing {
namespace {

using nrv::test::Answer;

// The menu bar inside the toplevel window titled `title`, or null.
GtkMenuBar* menu_bar_of(const char* title) {
  // Titles are compared with g_strcmp0, which tolerates a window without a title. Only the direct
  // children of a box that is the window's child are searched, and a later match replaces an
  // earlier one.
  GtkMenuBar* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    auto* window = GTK_WINDOW(item->data);
    if (g_strcmp0(gtk_window_get_title(window), title) != 0) {
      continue;
    }
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
    if (child != nullptr && GTK_IS_BOX(child)) {
      GList* parts = gtk_container_get_children(GTK_CONTAINER(child));
      for (GList* part = parts; part != nullptr; part = part->next) {
        if (GTK_IS_MENU_BAR(part->data)) {
          found = GTK_MENU_BAR(part->data);
        }
      }
      g_list_free(parts);
    }
  }
  // The toplevel list is freed here while the windows themselves stay alive, so the returned
  // pointer stays usable.
  g_list_free(windows);
  return found;
}

// Same title match as menu_bar_of; with several windows of one title the last listed wins.
GtkWindow* window_titled(const char* title) {
  GtkWindow* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(item->data)), title) == 0) {
      found = GTK_WINDOW(item->data);
    }
  }
  g_list_free(windows);
  return found;
}

// Copies the children into a vector so the GList can be freed at once. Every child is cast to a
// menu item, separators included.
std::vector<GtkMenuItem*> items_of(GtkMenuShell* shell) {
  std::vector<GtkMenuItem*> out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* child = children; child != nullptr; child = child->next) {
    out.push_back(GTK_MENU_ITEM(child->data));
  }
  g_list_free(children);
  return out;
}

// "label" or "label|accelerator" for each item of a submenu; "-" for a separator.
std::vector<std::string> describe(GtkMenuItem* submenu_item) {
  std::vector<std::string> out;
  for (auto* item : items_of(GTK_MENU_SHELL(gtk_menu_item_get_submenu(submenu_item)))) {
    if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
      out.emplace_back("-");
      continue;
    }
    std::string line = gtk_menu_item_get_label(item);
    // Shown only (the editing keys), or bound in the window's accelerator group.
    guint key = 0;
    GdkModifierType modifiers{};
    gtk_accel_label_get_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(item))), &key, &modifiers);
    GList* closures = gtk_widget_list_accel_closures(GTK_WIDGET(item));
    // The loop stops at the first closure whose accelerator group holds an entry for that very
    // closure, found by pointer equality in the callback.
    for (GList* c = closures; c != nullptr && key == 0; c = c->next) {
      auto* closure = static_cast<GClosure*>(c->data);
      GtkAccelGroup* group = gtk_accel_group_from_accel_closure(closure);
      const GtkAccelKey* bound = gtk_accel_group_find(
          group,
          +[](GtkAccelKey*, GClosure* candidate, gpointer data) -> gboolean {
            return candidate == data;
          },
          closure);
      if (bound != nullptr) {
        key = bound->accel_key;
        modifiers = bound->accel_mods;
      }
    }
    g_list_free(closures);
    if (key != 0) {
      // gtk_accelerator_name yields text such as "<Primary>z", which the caller must release with
      // g_free.
      gchar* name = gtk_accelerator_name(key, modifiers);
      line += std::string("|") + name;
      g_free(name);
    }
    out.push_back(line);
  }
  return out;
}

// Labels are matched exactly, mnemonic underscores included ("Select _All"). Separators have no
// label, hence the null check before comparing.
GtkMenuItem* find_item(GtkMenuBar* bar, const std::string& top, const std::string& label) {
  for (auto* submenu : items_of(GTK_MENU_SHELL(bar))) {
    if (gtk_menu_item_get_label(submenu) != top) {
      continue;
    }
    for (auto* item : items_of(GTK_MENU_SHELL(gtk_menu_item_get_submenu(submenu)))) {
      const char* text = gtk_menu_item_get_label(item);
      if (text != nullptr && label == text) {
        return item;
      }
    }
  }
  return nullptr;
}

// Go's custom accelerators are expected to show as "<Primary>1", "<Primary>2" and "<Alt>space".
// Maximize is renamed "Zoom", and the Help item has no accelerator.
Menu test_menu() {
  Menu menu;
  menu.items.push_back(MenuItem::submenu(
      "Edit",
      {MenuItem::standard_item(StandardItem::Undo), MenuItem::standard_item(StandardItem::Redo),
       MenuItem::separator(), MenuItem::standard_item(StandardItem::Cut),
       MenuItem::standard_item(StandardItem::Copy), MenuItem::standard_item(StandardItem::Paste),
       MenuItem::standard_item(StandardItem::SelectAll)}));
  menu.items.push_back(
      MenuItem::submenu("Go", {MenuItem::custom("go-home", "Home", "CmdOrCtrl+1"),
                               MenuItem::custom("go-chat", "Chat", "CmdOrCtrl+2"),
                               MenuItem::custom("quick-ask", "Quick ask", "Alt+Space")}));
  menu.items.push_back(MenuItem::submenu(
      "Window", {MenuItem::standard_item(StandardItem::Minimize),
                 MenuItem::standard_item(StandardItem::Maximize, "Zoom"), MenuItem::separator(),
                 MenuItem::standard_item(StandardItem::CloseWindow)}));
  menu.items.push_back(MenuItem::submenu(
      "Help", {MenuItem::custom("check-for-updates", "Check for Updates\u2026")}));
  return menu;
}

class AppMenuGuiTest : public WindowGuiTest {};

TEST_F(AppMenuGuiTest, WindowsBuiltForItShowTheMenuWhoseItemsReachTheHandlerAndThePage) {
  // The page's reports are answered with 204; wait_for_report then looks for them on this server.
  server.set_fallback("/report", Answer::empty(204));
  // Every change of the field's text is reported with a running number.
  server.set_fallback(
      "/main",
      Answer::html(200, page("<input id=f value='hello menu'>"
                             "<script>var f = document.getElementById('f'), n = 0;"
                             "f.addEventListener('input', function () {"
                             "  n += 1; report('value' + n + ':' + f.value); });"
                             "f.addEventListener('select', function () {"
                             "  report('selected:' + f.selectionStart + '-' + f.selectionEnd); });"
                             "f.focus(); report('ready');</script>")));
  // The plain page reports too, so the test knows both windows have loaded before driving the
  // menu.
  server.set_fallback("/plain", Answer::html(200, page("<script>report('plain');</script>")));

  auto backend = make_platform_backend();
  ASSERT_TRUE(backend.has_value()) << backend.error();
  AppBuilder builder(*backend);
  // Guards ids, which the menu handler appends to and the end of the test reads.
  std::mutex ids_mutex;
  std::vector<std::string> ids;
  builder.setup([&](App& app) -> std::expected<void, std::string> {
    app.on_menu_event([&](const App&, const MenuEvent& event) {
      std::lock_guard lock(ids_mutex);
      ids.push_back(event.id);
    });
    if (auto set = app.set_menu(test_menu()); !set) {
      return set;
    }
    WindowBuilder main("main", server.url("/main"));
    // Only the main window asks for the app menu; the drive step expects the plain window to have
    // no menu bar.
    main.title("With menu").app_menu(true);
    WindowBuilder plain("plain", server.url("/plain"));
    plain.title("Without menu");
    if (auto made = app.build_window(std::move(main)); !made) {
      return std::unexpected(made.error());
    }
    if (auto made = app.build_window(std::move(plain)); !made) {
      return std::unexpected(made.error());
    }
    return {};
  });
  auto application = std::move(builder).build(gui_app_context());
  ASSERT_TRUE(application.has_value()) << application.error().message;

  const auto drive = [&](const App& app) {
    ASSERT_EQ(wait_for_report(server, "ready"), "ready");
    ASSERT_EQ(wait_for_report(server, "plain"), "plain");
    // GTK is touched only inside run_on_main. If the bar is missing or the plain window has one,
    // the empty result makes the comparison below fail.
    auto shown = app.run_on_main([&] {
      std::vector<std::vector<std::string>> all;
      GtkMenuBar* bar = menu_bar_of("With menu");
      if (bar == nullptr || menu_bar_of("Without menu") != nullptr) {
        return all;
      }
      for (auto* submenu : items_of(GTK_MENU_SHELL(bar))) {
        std::vector<std::string> lines{gtk_menu_item_get_label(submenu)};
        for (auto& line : describe(submenu)) {
          lines.push_back(line);
        }
        all.push_back(lines);
      }
      // A click on an item, then the key of another.
      gtk_menu_item_activate(find_item(bar, "Go", "Home"));
      // Ctrl+2 goes through the window's accelerator groups and should trigger "Chat", giving the
      // id go-chat.
      gtk_accel_groups_activate(G_OBJECT(window_titled("With menu")), GDK_KEY_2, GDK_CONTROL_MASK);
      // Select All should select the field's whole text, so the page reports "selected:0-10" for
      // the ten characters of "hello menu".
      gtk_menu_item_activate(find_item(bar, "Edit", "Select _All"));
      return all;
    });
    ASSERT_TRUE(shown.has_value());
    const std::vector<std::vector<std::string>> expected{
        {"Edit", "_Undo|<Primary>z", "_Redo|<Primary><Shift>z", "-", "Cu_t|<Primary>x",
         "_Copy|<Primary>c", "_Paste|<Primary>v", "Select _All|<Primary>a"},
        {"Go", "Home|<Primary>1", "Chat|<Primary>2", "Quick ask|<Alt>space"},
        {"Window", "_Minimize", "Zoom", "-", "Close"},
        {"Help", "Check for Updates\u2026"},
    };
    EXPECT_EQ(*shown, expected);
    EXPECT_EQ(wait_for_report(server, "selected:"), "selected:0-10");
    // Cut empties the field, paste brings the text back from the clipboard.
    (void)app.run_on_main(
        [&] { gtk_menu_item_activate(find_item(menu_bar_of("With menu"), "Edit", "Cu_t")); });
    // Cut fires the first input event with an empty value; paste then fires the second with the
    // original text.
    EXPECT_EQ(wait_for_report(server, "value1:"), "value1:");
    (void)app.run_on_main(
        [&] { gtk_menu_item_activate(find_item(menu_bar_of("With menu"), "Edit", "_Paste")); });
    EXPECT_EQ(wait_for_report(server, "value2:"), "value2:hello menu");
    // Close acts on the window the menu is in.
    (void)app.run_on_main(
        [&] { gtk_menu_item_activate(find_item(menu_bar_of("With menu"), "Window", "Close")); });
    // The main webview disappears once Close has taken effect; wait_until polls for it up to
    // kGuiWait.
    EXPECT_TRUE(
        nrv::test::wait_until(kGuiWait, [&] { return !app.webview_window("main").has_value(); }));
  };
  const auto code = run_driven(std::move(*application), drive);
  ASSERT_TRUE(code.has_value()) << code.error();
  // The run has ended, yet the lock is still taken because the handler wrote ids under it. Only
  // the two Go items that were triggered should appear: the Edit and Window items did not add ids
  // here.
  std::lock_guard lock(ids_mutex);
  EXPECT_EQ(ids, (std::vector<std::string>{"go-home", "go-chat"}));
}

}  // namespace
}  // namespace nrv::framework::testing
