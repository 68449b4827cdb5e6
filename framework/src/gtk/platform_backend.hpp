#pragma once

// The GTK 3 + WebKitGTK 4.1 backend: real windows, each holding one web view, all sharing one
// web context with one persistent website-data store; the page bridge comes from the web-process
// extension built beside this library (extension/page_bridge_extension.cpp).
//
// One file per concern: the process, the loop and single instance here (platform_backend.cpp);
// the web context and the built-in files' scheme (web_context.cpp); windows (web_window.cpp);
// downloads (downloads.cpp); dialogs (dialogs.cpp); the tray (tray.cpp); global shortcuts
// (global_shortcuts.cpp); monitors (monitors.cpp); the desktop's services: opener,
// notifications, link scheme, start at login (desktop_services.cpp).

#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "gtk/gobject_ptr.hpp"
#include "gtk/single_instance.hpp"
#include "nrv/framework/backend.hpp"

namespace nrv::framework::gtk {

inline constexpr const char* kLog = "nrv_framework::gtk";

class GtkWebWindow;

class GtkBackend final : public Backend, public std::enable_shared_from_this<GtkBackend> {
 public:
  GtkBackend();
  ~GtkBackend() override;

  void attach(BackendObserver& observer) override { observer_ = &observer; }

  std::vector<std::string> process_arguments() override;
  std::filesystem::path working_folder() override;
  std::filesystem::path executable_path() override;
  void restart_process() override;
  void restart_program(const std::filesystem::path& program) override;

  bool is_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  bool post(std::function<void()> task) override;
  int run_loop(std::function<void()> on_ready) override;
  void quit_loop(int code) override;

  std::expected<std::unique_ptr<NativeWindow>, std::string> create_window(
      const WindowSpec& spec, NativeWindow* owner, WindowObserver& observer) override;

  std::expected<void, std::string> set_app_menu(const Menu& menu) override;
  const std::optional<Menu>& app_menu() const { return app_menu_; }
  void add_menu_window(GtkWebWindow* window) { menu_windows_.push_back(window); }
  void remove_menu_window(GtkWebWindow* window) { std::erase(menu_windows_, window); }

  std::expected<std::unique_ptr<NativeTray>, std::string> create_tray(
      const TraySpec& spec, TrayObserver& observer) override;

  std::expected<PhysicalPosition, std::string> cursor_position() override;
  std::expected<std::optional<Monitor>, std::string> monitor_from_point(double x,
                                                                        double y) override;
  std::expected<std::optional<Monitor>, std::string> primary_monitor() override;
  std::expected<std::vector<Monitor>, std::string> available_monitors() override;

  InstanceRole claim_single_instance(
      const std::string& identifier, const std::vector<std::string>& arguments,
      const std::filesystem::path& working_folder,
      std::function<void(std::vector<std::string>, std::filesystem::path)> on_second_launch)
      override;

  std::expected<void, std::string> register_link_scheme(const std::string& scheme) override;
  std::expected<void, std::string> open_url(const std::string& url) override;
  std::expected<void, std::string> reveal_item_in_dir(const std::filesystem::path& path) override;

  void show_message_dialog(const MessageDialog& dialog, NativeWindow* parent,
                           std::function<void(bool)> answer) override;
  void show_choice_dialog(const MessageDialog& dialog, const std::vector<std::string>& buttons,
                          NativeWindow* parent, std::function<void(DialogChoice)> answer) override;

  std::expected<void, std::string> show_notification(const Notification& notification) override;

  std::expected<void, std::string> register_global_shortcut(
      const Accelerator& accelerator, std::function<void(bool pressed)> handler) override;

  std::expected<bool, std::string> autostart_enabled(const std::string& app_name) override;
  std::expected<void, std::string> set_autostart(const std::string& app_name, bool on,
                                                 const std::vector<std::string>& args) override;

  // The one web context of every window, made on first use (web_context.cpp).
  WebKitWebContext* context();
  BackendObserver* observer() const { return observer_; }

 private:
  static void serve_local(WebKitURISchemeRequest* request, gpointer self);

  std::thread::id main_thread_;
  BackendObserver* observer_ = nullptr;
  GMainLoopPtr loop_;
  std::optional<int> quit_code_;
  std::atomic<bool> ended_{false};
  GObjectPtr<WebKitWebContext> context_;
  gtk::InstanceLock instance_;
  std::function<void(std::vector<std::string>, std::filesystem::path)> second_launch_;
  std::vector<std::function<void(bool)>*> shortcut_handlers_;
  std::optional<Menu> app_menu_;
  std::vector<GtkWebWindow*> menu_windows_;
};

}  // namespace nrv::framework::gtk
