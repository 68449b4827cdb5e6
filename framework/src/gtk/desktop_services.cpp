// What the desktop does for the program: open addresses and show files (the opener),
// notifications, the link-scheme handler and start at login.

#include <fmt/format.h>
#include <gio/gio.h>
#include <libnotify/notify.h>

#include "gtk/desktop_files.hpp"
#include "gtk/platform_backend.hpp"
#include "nrv/base/product.hpp"

namespace nrv::framework::gtk {

std::expected<void, std::string> GtkBackend::register_link_scheme(const std::string& scheme) {
  // The running executable's path is used, so the handler entry launches this same program.
  return gtk::register_scheme_handler(scheme, executable_path());
}

std::expected<void, std::string> GtkBackend::open_url(const std::string& url) {
  GErrorPtr error;
  // With no launch context, the desktop's default handler for the address is started; any failure
  // text comes from the GError.
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, out_ptr(error))) {
    return std::unexpected(error_text(error));
  }
  return {};
}

std::expected<void, std::string> GtkBackend::reveal_item_in_dir(const std::filesystem::path& path) {
  std::error_code missing;
  // When the existence check itself fails, its message is reported; otherwise a plain missing-file
  // message is used.
  if (!std::filesystem::exists(path, missing)) {
    const std::string why = missing ? missing.message() : "No such file or directory";
    return std::unexpected(fmt::format("{}: {}", path.string(), why));
  }
  // The file manager's own interface selects the file; without one, open its folder.
  if (const GCharPtr uri{g_filename_to_uri(path.c_str(), nullptr, nullptr)}) {
    if (const GObjectPtr<GDBusConnection> bus{
            g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)}) {
      // The ShowItems call takes a string array, passed here as a null-terminated list holding the
      // one URI.
      const gchar* uris[] = {uri.get(), nullptr};
      GErrorPtr error;
      // The call waits at most 2000 ms. A missing file manager service, a timeout or an error
      // leaves the reply null and falls through to opening the folder.
      const GVariantPtr reply(g_dbus_connection_call_sync(
          bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
          "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
          G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, out_ptr(error)));
      if (reply != nullptr) {
        return {};
      }
    }
  }
  // This fallback is also reached when the file URI or the session bus could not be obtained.
  const GCharPtr folder(g_filename_to_uri(path.parent_path().c_str(), nullptr, nullptr));
  if (folder == nullptr) {
    return std::unexpected(fmt::format("not a usable path: {}", path.string()));
  }
  return open_url(folder.get());
}

std::expected<void, std::string> GtkBackend::show_notification(const Notification& notification) {
  // libnotify is initialised with the product name on first use, and later calls skip this step.
  if (!notify_is_initted() && !notify_init(std::string(nrv::kProductName).c_str())) {
    return std::unexpected(std::string("the notification service is not available"));
  }
  const GObjectPtr<NotifyNotification> shown(
      notify_notification_new(notification.title.c_str(), notification.body.c_str(), nullptr));
  GErrorPtr error;
  if (!notify_notification_show(shown.get(), out_ptr(error))) {
    return std::unexpected(fmt::format("cannot show the notification: {}", error_text(error)));
  }
  return {};
}

std::expected<bool, std::string> GtkBackend::autostart_enabled(const std::string& app_name) {
  return gtk::autostart_enabled(app_name);
}

std::expected<void, std::string> GtkBackend::set_autostart(const std::string& app_name, bool on,
                                                           const std::vector<std::string>& args) {
  // The entry's Exec line is built from this executable's path followed by the given arguments.
  return gtk::set_autostart(app_name, on, executable_path(), args);
}

}  // namespace nrv::framework::gtk
