// The tray icon: the ayatana indicator with its menu.

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <cstdlib>

#include "gtk/pixbuf.hpp"
#include "gtk/platform_backend.hpp"

namespace nrv::framework::gtk {
namespace {

// The ayatana indicator: a menu only (most hosts give it no click and no tooltip). Without a
// StatusNotifier host it falls back to an XEmbed icon, or shows nowhere: neither is an error.
class GtkTray final : public NativeTray {
 public:
  GtkTray(GtkBackend& backend, const TraySpec& spec, TrayObserver& observer)
      : backend_(backend),
        observer_(&observer),
        indicator_(app_indicator_new(("nrv-" + spec.id).c_str(), "application-x-executable",
                                     APP_INDICATOR_CATEGORY_APPLICATION_STATUS)),
        folder_(make_icon_folder()) {
    app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
    (void)set_icon(spec.icon);
    (void)set_menu(spec.menu);
    (void)set_tooltip(spec.tooltip);
  }
  ~GtkTray() override {
    indicator_.reset();
    if (!folder_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(folder_, ignored);
    }
  }

  std::expected<void, std::string> set_menu(const std::optional<Menu>& menu) override {
    GtkWidget* widget = gtk_menu_new();
    if (menu) {
      fill(GTK_MENU_SHELL(widget), menu->items);
    }
    gtk_widget_show_all(widget);
    app_indicator_set_menu(indicator_.get(), GTK_MENU(widget));
    return {};
  }
  std::expected<void, std::string> set_tooltip(const std::optional<std::string>& text) override {
    app_indicator_set_title(indicator_.get(), text ? text->c_str() : nullptr);
    return {};
  }
  std::expected<void, std::string> set_icon(const std::optional<RgbaImage>& image) override {
    if (!image || folder_.empty()) {
      return {};
    }
    const auto pixbuf = pixbuf_of(*image);
    if (pixbuf == nullptr) {
      return std::unexpected(std::string("not a usable icon"));
    }
    // The indicator takes icons by name from a folder: each change gets a new name, or hosts
    // keep showing the old picture.
    const std::string name = fmt::format("tray-{}", ++icon_count_);
    GErrorPtr error;
    const bool saved = gdk_pixbuf_save(pixbuf.get(), (folder_ / (name + ".png")).c_str(), "png",
                                       out_ptr(error), nullptr);
    if (!saved) {
      return std::unexpected(error_text(error));
    }
    app_indicator_set_icon_theme_path(indicator_.get(), folder_.c_str());
    app_indicator_set_icon_full(indicator_.get(), name.c_str(), "");
    return {};
  }

 private:
  // The pictures live where the session cleans up after itself should the process be killed
  // outright: the runtime folder, the user's alone and emptied at logout. Without a private one,
  // the temporary folder (mkdtemp makes the folder 0700 either way).
  static std::filesystem::path icon_folder_parent() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/' && is_private_folder(runtime)) {
      return runtime;
    }
    std::error_code error;
    auto temporary = std::filesystem::temp_directory_path(error);
    return error ? std::filesystem::path("/tmp") : temporary;
  }

  static std::filesystem::path make_icon_folder() {
    std::string pattern = (icon_folder_parent() / "nrv-tray-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      return {};
    }
    return pattern;
  }

  void fill(GtkMenuShell* shell, const std::vector<MenuItem>& items) {
    for (const auto& item : items) {
      GtkWidget* widget = nullptr;
      switch (item.kind) {
        case MenuItem::Kind::Separator:
          widget = gtk_separator_menu_item_new();
          break;
        case MenuItem::Kind::Submenu: {
          widget = gtk_menu_item_new_with_label(item.text.c_str());
          GtkWidget* sub = gtk_menu_new();
          fill(GTK_MENU_SHELL(sub), item.items);
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), sub);
          break;
        }
        case MenuItem::Kind::Check:
          widget = gtk_check_menu_item_new_with_label(item.text.c_str());
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
          break;
        case MenuItem::Kind::Custom:
        case MenuItem::Kind::Standard:
          widget = gtk_menu_item_new_with_label(item.text.c_str());
          break;
      }
      gtk_widget_set_sensitive(widget, item.enabled);
      if (item.kind == MenuItem::Kind::Custom || item.kind == MenuItem::Kind::Check) {
        g_object_set_data_full(G_OBJECT(widget), "nrv-id", new std::string(item.id),
                               [](gpointer id) { delete static_cast<std::string*>(id); });
        g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* activated, gpointer data) {
                           auto* backend = static_cast<GtkBackend*>(data);
                           const auto* id = static_cast<const std::string*>(
                               g_object_get_data(G_OBJECT(activated), "nrv-id"));
                           if (id != nullptr && backend->observer() != nullptr) {
                             backend->observer()->on_menu_event(*id);
                           }
                         }),
                         &backend_);
      }
      gtk_menu_shell_append(shell, widget);
    }
  }

  GtkBackend& backend_;
  TrayObserver* observer_;
  GObjectPtr<AppIndicator> indicator_;
  std::filesystem::path folder_;
  int icon_count_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<NativeTray>, std::string> GtkBackend::create_tray(
    const TraySpec& spec, TrayObserver& observer) {
  return std::make_unique<GtkTray>(*this, spec, observer);
}

}  // namespace nrv::framework::gtk
