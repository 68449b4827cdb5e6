// The GTK 3 + WebKitGTK 4.1 backend: real windows, each holding one web view, all sharing one
// web context with one persistent website-data store; the page bridge comes from the web-process
// extension built beside this library (page_bridge_extension.cpp).

#include <fcntl.h>
#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <keybinder.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "gtk/desktop_files.hpp"
#include "gtk/menu_bar.hpp"
#include "gtk/single_instance.hpp"
#include "gtk/x11_focus.hpp"
#include "nrv/base/file_names.hpp"
#include "nrv/base/log.hpp"
#include "nrv/base/product.hpp"
#include "nrv/base/xdg.hpp"
#include "nrv/framework/platform.hpp"

#ifndef NRV_WEB_EXTENSION_BUILD_DIR
#define NRV_WEB_EXTENSION_BUILD_DIR ""
#endif

namespace nrv::framework {
namespace {

constexpr const char* kLog = "nrv_framework::gtk";
constexpr const char* kPageMessageName = "nrv-page-message";

class GtkBackend;

// Whether WebKit loads the address itself (and so asks about its response).
bool loads_itself(std::string_view uri) {
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos) {
    return true;
  }
  std::string scheme(uri.substr(0, colon));
  for (char& c : scheme) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return scheme == "http" || scheme == "https" || scheme == kLocalScheme || scheme == "about" ||
         scheme == "data" || scheme == "blob" || scheme == "file";
}

// Where the web-process extension lives: beside the installed program
// (<prefix>/lib/norvessa/web-extensions), else in the build tree.
std::filesystem::path extension_folder(const std::filesystem::path& executable) {
  const auto installed =
      executable.parent_path().parent_path() / "lib" / "norvessa" / "web-extensions";
  std::error_code ignored;
  if (std::filesystem::is_directory(installed, ignored)) {
    return installed;
  }
  return NRV_WEB_EXTENSION_BUILD_DIR;
}

std::filesystem::path self_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : path;
}

std::vector<std::string> self_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> out;
  std::string item;
  while (std::getline(in, item, '\0')) {
    out.push_back(item);
  }
  return out;
}

GdkPixbuf* pixbuf_of(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    return nullptr;
  }
  GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                static_cast<int>(image.height), static_cast<int>(image.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

// Creates a new empty file under the first free name for `name` in the folder (made when
// missing) and gives its path: the name is taken atomically, so no file already there, nor one
// another download is writing, is ever overwritten.
std::expected<std::filesystem::path, std::string> reserve_download_file(
    const std::filesystem::path& folder, std::string name) {
  if (name.empty() || name == "." || name == "..") {
    name = "download";
  }
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    return std::unexpected(error.message());
  }
  for (std::size_t attempt = 0; attempt < nrv::kDownloadNameAttempts; ++attempt) {
    const auto path = folder / nrv::download_name_candidate(name, attempt);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno != EEXIST) {
      return std::unexpected(std::string(std::strerror(errno)));
    }
  }
  return std::unexpected(std::string("no free file name"));
}

// What a window built for a page's window.open() needs: the opener's web view, to which the new
// one is related (same web process, so window.opener works).
struct OpenerLink {
  WebKitWebView* view = nullptr;
};

class GtkWebWindow final : public NativeWindow {
 public:
  GtkWebWindow(GtkBackend& backend, const WindowSpec& spec, GtkWindow* owner,
               WindowObserver& observer);
  ~GtkWebWindow() override;

  WebKitWebView* view() const { return view_; }
  bool alive() const { return !destroyed_; }

  std::expected<std::string, std::string> url() override;
  std::expected<void, std::string> navigate(const std::string& url) override;
  std::expected<void, std::string> reload() override;
  std::expected<void, std::string> show() override;
  std::expected<void, std::string> hide() override;
  std::expected<void, std::string> minimize() override;
  std::expected<void, std::string> unminimize() override;
  std::expected<void, std::string> maximize() override;
  std::expected<void, std::string> unmaximize() override;
  std::expected<void, std::string> set_focus() override;
  std::expected<void, std::string> close() override;
  std::expected<void, std::string> destroy() override;
  std::expected<bool, std::string> is_visible() override;
  std::expected<bool, std::string> is_minimized() override;
  std::expected<bool, std::string> is_maximized() override;
  std::expected<bool, std::string> is_fullscreen() override;
  std::expected<bool, std::string> is_decorated() override;
  std::expected<void, std::string> set_fullscreen(bool on) override;
  std::expected<void, std::string> set_decorations(bool on) override;
  std::expected<PhysicalPosition, std::string> outer_position() override;
  std::expected<PhysicalSize, std::string> outer_size() override;
  std::expected<PhysicalSize, std::string> inner_size() override;
  std::expected<double, std::string> scale_factor() override;
  std::expected<void, std::string> set_position(const Position& position) override;
  std::expected<void, std::string> set_size(const Size& size) override;
  std::expected<void, std::string> set_ignore_cursor_events(bool on) override;
  std::expected<void, std::string> start_dragging() override;
  std::expected<void, std::string> evaluate_script(const std::string& script) override;
  void cookies_for_url(
      const std::string& url,
      std::function<void(std::expected<std::vector<Cookie>, std::string>)> done) override;

  // Signal handlers.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
  static void on_view_close(WebKitWebView*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent event, const char* failing_uri,
                                 GError* error, gpointer self);
  static gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer self);
  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
  static gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer self);

  WindowObserver* observer() const { return destroyed_ ? nullptr : observer_; }

  // Puts the application menu in as the window's menu bar (none removes it); only for windows
  // built to carry it.
  void set_menu_bar(const Menu* menu);

 private:
  void standard_action(StandardItem which);

  std::expected<void, std::string> check() const {
    if (destroyed_) {
      return std::unexpected(std::string("window destroyed"));
    }
    return {};
  }
  double scale() const { return gtk_widget_get_scale_factor(GTK_WIDGET(window_)); }

  GtkBackend& backend_;
  WindowObserver* observer_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool destroyed_ = false;
  bool fullscreen_ = false;
  // Main-frame loads are judged when they start (see judge_main_frame_load). The window's first
  // page is not: the application chose it and watches it where it builds the window.
  bool first_load_pending_ = false;
  std::string first_load_uri_;  // empty: any address (a page's window.open() load)
  // The load now running was refused; its response must not be shown either.
  bool load_refused_ = false;
  // WebKit shows its error page for this failed address next; that load is no navigation.
  std::string error_page_uri_;
  // The newest address WebKit asked to load: a page's own navigation keeps the view's address
  // unchanged until its document commits, so this is the address of the load that starts next.
  std::string last_action_uri_;
  // An address the application sent the view to, until its document commits: a load that fails
  // meanwhile was superseded, and its error page must not take the newer load's place.
  std::string superseding_uri_;
  // The failed address whose error page WebKit asked for, until the next document commits.
  // WebKit asks the network process first and only then sends the page to the web process, where
  // it replaces a load started in between (the one the application sent the view to next).
  std::string late_error_page_uri_;
  void judge_main_frame_load(bool started);
  PhysicalPosition last_position_{-1, -1};
  PhysicalSize last_size_{0, 0};
  // The application's own size wins over the one a page's window.open() asked for.
  bool fixed_size_ = false;
  // Windows that carry the application menu: the box that holds the bar above the web view.
  GtkWidget* menu_box_ = nullptr;
  GtkWidget* menu_bar_ = nullptr;
  GtkAccelGroup* accel_group_ = nullptr;
};

class GtkBackend final : public Backend, public std::enable_shared_from_this<GtkBackend> {
 public:
  GtkBackend() : main_thread_(std::this_thread::get_id()) {}
  ~GtkBackend() override = default;

  void attach(BackendObserver& observer) override { observer_ = &observer; }

  std::vector<std::string> process_arguments() override { return self_arguments(); }
  std::filesystem::path working_folder() override {
    std::error_code error;
    auto path = std::filesystem::current_path(error);
    return error ? std::filesystem::path() : path;
  }
  std::filesystem::path executable_path() override { return self_executable(); }

  void restart_process() override {
    // The new process must find the lock and the socket free.
    instance_.release();
    const auto executable = executable_path();
    auto arguments = process_arguments();
    std::vector<char*> argv;
    for (auto& argument : arguments) {
      argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    ::execv(executable.c_str(), argv.data());
    nrv::log_error(kLog, "cannot start the program again: {}", std::strerror(errno));
    std::_Exit(1);
  }

  bool is_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

  bool post(std::function<void()> task) override {
    if (ended_) {
      return false;
    }
    auto* boxed = new std::function<void()>(std::move(task));
    // Always queued, never run in place (g_main_context_invoke would run it at once on the
    // main thread, inside whatever callback is posting).
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    return true;
  }

  int run_loop(std::function<void()> on_ready) override {
    main_thread_ = std::this_thread::get_id();
    loop_ = g_main_loop_new(nullptr, FALSE);
    on_ready();
    if (!quit_code_) {
      g_main_loop_run(loop_);
    }
    ended_ = true;
    g_main_loop_unref(loop_);
    loop_ = nullptr;
    return quit_code_.value_or(0);
  }

  void quit_loop(int code) override {
    if (!quit_code_) {
      quit_code_ = code;
    }
    if (loop_ != nullptr) {
      g_main_loop_quit(loop_);
    }
  }

  std::expected<std::unique_ptr<NativeWindow>, std::string> create_window(
      const WindowSpec& spec, NativeWindow* owner, WindowObserver& observer) override {
    auto* owner_window = dynamic_cast<GtkWebWindow*>(owner);
    GtkWindow* owner_gtk = nullptr;
    if (owner_window != nullptr && owner_window->alive()) {
      owner_gtk = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(owner_window->view())));
    }
    return std::make_unique<GtkWebWindow>(*this, spec, owner_gtk, observer);
  }

  std::expected<void, std::string> set_app_menu(const Menu& menu) override {
    // Linux keeps menus in the windows: every window built to carry the application menu shows
    // it as its menu bar, those built later included.
    app_menu_ = menu;
    for (auto* window : menu_windows_) {
      window->set_menu_bar(&*app_menu_);
    }
    return {};
  }
  const std::optional<Menu>& app_menu() const { return app_menu_; }
  void add_menu_window(GtkWebWindow* window) { menu_windows_.push_back(window); }
  void remove_menu_window(GtkWebWindow* window) { std::erase(menu_windows_, window); }

  std::expected<std::unique_ptr<NativeTray>, std::string> create_tray(
      const TraySpec& spec, TrayObserver& observer) override;

  std::expected<PhysicalPosition, std::string> cursor_position() override {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) {
      return std::unexpected(std::string("no pointer device"));
    }
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
    const int scale = monitor != nullptr ? gdk_monitor_get_scale_factor(monitor) : 1;
    return PhysicalPosition{x * scale, y * scale};
  }

  std::expected<std::optional<Monitor>, std::string> monitor_from_point(double x,
                                                                        double y) override {
    for (auto& monitor : monitors()) {
      if (x >= monitor.position.x && y >= monitor.position.y &&
          x < monitor.position.x + static_cast<double>(monitor.size.width) &&
          y < monitor.position.y + static_cast<double>(monitor.size.height)) {
        return std::optional<Monitor>(monitor);
      }
    }
    return std::optional<Monitor>();
  }

  std::expected<std::optional<Monitor>, std::string> primary_monitor() override {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) {
      return std::unexpected(std::string("no display"));
    }
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    if (primary == nullptr && gdk_display_get_n_monitors(display) > 0) {
      primary = gdk_display_get_monitor(display, 0);
    }
    if (primary == nullptr) {
      return std::optional<Monitor>();
    }
    return std::optional<Monitor>(monitor_of(primary));
  }

  std::expected<std::vector<Monitor>, std::string> available_monitors() override {
    return monitors();
  }

  InstanceRole claim_single_instance(
      const std::string& identifier, const std::vector<std::string>& arguments,
      const std::filesystem::path& working_folder,
      std::function<void(std::vector<std::string>, std::filesystem::path)> on_second_launch)
      override;

  std::expected<void, std::string> register_link_scheme(const std::string& scheme) override {
    return gtk::register_scheme_handler(scheme, executable_path());
  }

  std::expected<void, std::string> open_url(const std::string& url) override {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
      std::string text = error != nullptr ? error->message : "unknown error";
      g_clear_error(&error);
      return std::unexpected(text);
    }
    return {};
  }

  std::expected<void, std::string> reveal_item_in_dir(const std::filesystem::path& path) override {
    std::error_code missing;
    if (!std::filesystem::exists(path, missing)) {
      const std::string why = missing ? missing.message() : "No such file or directory";
      return std::unexpected(fmt::format("{}: {}", path.string(), why));
    }
    // The file manager's own interface selects the file; without one, open its folder.
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (uri != nullptr) {
      GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      if (bus != nullptr) {
        const gchar* uris[] = {uri, nullptr};
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
            "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
        g_object_unref(bus);
        if (reply != nullptr) {
          g_variant_unref(reply);
          g_free(uri);
          return {};
        }
        g_clear_error(&error);
      }
      g_free(uri);
    }
    gchar* folder = g_filename_to_uri(path.parent_path().c_str(), nullptr, nullptr);
    if (folder == nullptr) {
      return std::unexpected(fmt::format("not a usable path: {}", path.string()));
    }
    auto opened = open_url(folder);
    g_free(folder);
    return opened;
  }

  void show_message_dialog(const MessageDialog& dialog, NativeWindow* parent,
                           std::function<void(bool)> answer) override;
  void show_choice_dialog(const MessageDialog& dialog, const std::vector<std::string>& buttons,
                          NativeWindow* parent, std::function<void(DialogChoice)> answer) override;

  std::expected<void, std::string> show_notification(const Notification& notification) override {
    if (!notify_is_initted() && !notify_init(std::string(nrv::kProductName).c_str())) {
      return std::unexpected(std::string("the notification service is not available"));
    }
    NotifyNotification* shown =
        notify_notification_new(notification.title.c_str(), notification.body.c_str(), nullptr);
    GError* error = nullptr;
    const bool ok = notify_notification_show(shown, &error);
    g_object_unref(shown);
    if (!ok) {
      std::string text = error != nullptr ? error->message : "unknown error";
      g_clear_error(&error);
      return std::unexpected(fmt::format("cannot show the notification: {}", text));
    }
    return {};
  }

  std::expected<void, std::string> register_global_shortcut(
      const Accelerator& accelerator, std::function<void(bool pressed)> handler) override;

  std::expected<bool, std::string> autostart_enabled(const std::string& app_name) override {
    return gtk::autostart_enabled(app_name);
  }
  std::expected<void, std::string> set_autostart(const std::string& app_name, bool on,
                                                 const std::vector<std::string>& args) override {
    return gtk::set_autostart(app_name, on, executable_path(), args);
  }

  // The one web context of every window, made on first use.
  WebKitWebContext* context();
  BackendObserver* observer() const { return observer_; }

 private:
  static Monitor monitor_of(GdkMonitor* monitor) {
    GdkRectangle geometry{};
    GdkRectangle work{};
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    Monitor out;
    if (const char* model = gdk_monitor_get_model(monitor)) {
      out.name = model;
    }
    out.position = {geometry.x * scale, geometry.y * scale};
    out.size = {static_cast<std::uint32_t>(geometry.width * scale),
                static_cast<std::uint32_t>(geometry.height * scale)};
    out.work_area_position = {work.x * scale, work.y * scale};
    out.work_area_size = {static_cast<std::uint32_t>(work.width * scale),
                          static_cast<std::uint32_t>(work.height * scale)};
    out.scale_factor = scale;
    return out;
  }

  std::vector<Monitor> monitors() {
    std::vector<Monitor> out;
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) {
      return out;
    }
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      out.push_back(monitor_of(gdk_display_get_monitor(display, i)));
    }
    return out;
  }

  static void serve_local(WebKitURISchemeRequest* request, gpointer self);

  std::thread::id main_thread_;
  BackendObserver* observer_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::optional<int> quit_code_;
  std::atomic<bool> ended_{false};
  WebKitWebContext* context_ = nullptr;
  gtk::InstanceLock instance_;
  std::function<void(std::vector<std::string>, std::filesystem::path)> second_launch_;
  std::vector<std::function<void(bool)>*> shortcut_handlers_;
  std::optional<Menu> app_menu_;
  std::vector<GtkWebWindow*> menu_windows_;
};

// --- the web context and the local scheme ---

WebKitWebContext* GtkBackend::context() {
  if (context_ != nullptr) {
    return context_;
  }
  const auto data = nrv::app_data_folder();
  const auto cache = nrv::app_data_folder() / "cache";
  std::error_code ignored;
  std::filesystem::create_directories(data, ignored);
  std::filesystem::permissions(data, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ignored);
  WebKitWebsiteDataManager* manager = WEBKIT_WEBSITE_DATA_MANAGER(
      g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                   (data / "webkit").c_str(), "base-cache-directory", cache.c_str(), nullptr));
  context_ = webkit_web_context_new_with_website_data_manager(manager);
  WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(manager);
  webkit_cookie_manager_set_persistent_storage(cookies, (data / "cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  g_object_unref(manager);

  const auto extensions = extension_folder(executable_path());
  if (extensions.empty() || !std::filesystem::exists(extensions / "libnrv_page_bridge.so")) {
    nrv::log_error(kLog, "the page bridge extension is missing from {}", extensions.string());
  }
  webkit_web_context_set_web_extensions_directory(context_, extensions.c_str());

  const std::string scheme(kLocalScheme);
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), &GtkBackend::serve_local, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  g_signal_connect(
      context_, "download-started",
      G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
        WebKitWebView* view = webkit_download_get_web_view(download);
        auto* window =
            view != nullptr
                ? static_cast<GtkWebWindow*>(g_object_get_data(G_OBJECT(view), "nrv-window"))
                : nullptr;
        if (window == nullptr || window->observer() == nullptr) {
          webkit_download_cancel(download);
          return;
        }
        g_object_set_data(G_OBJECT(download), "nrv-window", window);
        g_signal_connect(
            download, "decide-destination",
            G_CALLBACK(+[](WebKitDownload* d, gchar* suggested, gpointer) -> gboolean {
              auto* w = static_cast<GtkWebWindow*>(g_object_get_data(G_OBJECT(d), "nrv-window"));
              WebKitURIRequest* request = webkit_download_get_request(d);
              DownloadEvent event;
              event.kind = DownloadEvent::Kind::Requested;
              event.url = request != nullptr ? webkit_uri_request_get_uri(request) : "";
              const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
              const std::filesystem::path folder =
                  downloads != nullptr ? downloads : (nrv::home_folder() / "Downloads");
              // Only the base name of what the page proposes; a file already there is kept.
              auto reserved = reserve_download_file(
                  folder,
                  std::filesystem::path(suggested != nullptr ? suggested : "").filename().string());
              if (!reserved) {
                nrv::log_warn(kLog, "download {}: {}", event.url, reserved.error());
                webkit_download_cancel(d);
                return TRUE;
              }
              event.destination = *reserved;
              const bool allowed =
                  w != nullptr && w->observer() != nullptr && w->observer()->on_download(event);
              // This API takes and gives file URIs.
              gchar* uri = allowed ? g_filename_to_uri(event.destination.c_str(), nullptr, nullptr)
                                   : nullptr;
              const bool into_reserved = event.destination == *reserved;
              if (uri == nullptr || !into_reserved) {
                // The reserved name is not used: free it again (it is still empty).
                std::error_code unused;
                std::filesystem::remove(*reserved, unused);
              }
              if (uri == nullptr) {
                webkit_download_cancel(d);
                return TRUE;
              }
              // WebKit writes into the file that reserved the name; a place the handler chose
              // instead is never overwritten.
              webkit_download_set_allow_overwrite(d, into_reserved ? TRUE : FALSE);
              webkit_download_set_destination(d, uri);
              g_free(uri);
              return TRUE;
            }),
            nullptr);
        auto finish = +[](WebKitDownload* d, bool success) {
          auto* w = static_cast<GtkWebWindow*>(g_object_get_data(G_OBJECT(d), "nrv-window"));
          if (w == nullptr || w->observer() == nullptr) {
            return;
          }
          g_object_set_data(G_OBJECT(d), "nrv-window", nullptr);
          DownloadEvent event;
          event.kind = DownloadEvent::Kind::Finished;
          WebKitURIRequest* request = webkit_download_get_request(d);
          event.url = request != nullptr ? webkit_uri_request_get_uri(request) : "";
          if (const char* destination = webkit_download_get_destination(d)) {
            if (gchar* path = g_filename_from_uri(destination, nullptr, nullptr)) {
              event.path = std::filesystem::path(path);
              g_free(path);
            } else {
              event.path = std::filesystem::path(destination);
            }
          }
          event.success = success;
          if (!success && event.path) {
            // The empty file that reserved the name, when WebKit left it behind.
            std::error_code left;
            if (std::filesystem::is_regular_file(*event.path, left) &&
                std::filesystem::file_size(*event.path, left) == 0) {
              std::filesystem::remove(*event.path, left);
            }
          }
          (void)w->observer()->on_download(event);
        };
        g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer f) {
                           reinterpret_cast<void (*)(WebKitDownload*, bool)>(f)(d, true);
                         }),
                         reinterpret_cast<gpointer>(finish));
        g_signal_connect(download, "failed",
                         G_CALLBACK(+[](WebKitDownload* d, GError*, gpointer f) {
                           // "finished" follows "failed": report the failure once.
                           reinterpret_cast<void (*)(WebKitDownload*, bool)>(f)(d, false);
                         }),
                         reinterpret_cast<gpointer>(finish));
      }),
      nullptr);
  return context_;
}

void GtkBackend::serve_local(WebKitURISchemeRequest* request, gpointer self) {
  auto* backend = static_cast<GtkBackend*>(self);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<LocalResponse> answer;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (parsed != nullptr) {
    const char* host = g_uri_get_host(parsed);
    if (host != nullptr && std::string_view(host) == kLocalHost && backend->observer_ != nullptr) {
      std::string path = g_uri_get_path(parsed);
      if (path.empty()) {
        path = "/";
      }
      if (const char* query = g_uri_get_query(parsed)) {
        path += "?";
        path += query;
      }
      answer = backend->observer_->serve_builtin_file(path);
    }
    g_uri_unref(parsed);
  }
  std::vector<std::uint8_t> body;
  std::string media_type = "text/plain";
  if (answer) {
    body = std::move(answer->body);
    media_type = answer->media_type;
  }
  auto* kept = new std::vector<std::uint8_t>(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      kept->data(), kept->size(),
      [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }, kept);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, answer ? 200 : 404, nullptr);
  webkit_uri_scheme_response_set_content_type(response, media_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (answer && answer->content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                answer->content_security_policy->c_str());
  }
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// --- windows ---

GtkWebWindow::GtkWebWindow(GtkBackend& backend, const WindowSpec& spec, GtkWindow* owner,
                           WindowObserver& observer)
    : backend_(backend), observer_(&observer) {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  g_object_ref_sink(window_);
  gtk_window_set_title(window_, spec.title.c_str());
  if (spec.inner_size) {
    gtk_window_set_default_size(window_, static_cast<int>(spec.inner_size->width),
                                static_cast<int>(spec.inner_size->height));
  }
  if (spec.min_inner_size || spec.max_inner_size) {
    GdkGeometry hints{};
    int mask = 0;
    if (spec.min_inner_size) {
      hints.min_width = static_cast<int>(spec.min_inner_size->width);
      hints.min_height = static_cast<int>(spec.min_inner_size->height);
      mask |= GDK_HINT_MIN_SIZE;
    }
    if (spec.max_inner_size) {
      hints.max_width = static_cast<int>(spec.max_inner_size->width);
      hints.max_height = static_cast<int>(spec.max_inner_size->height);
      mask |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(window_, nullptr, &hints, static_cast<GdkWindowHints>(mask));
  }
  if (spec.position) {
    gtk_window_move(window_, static_cast<int>(spec.position->x),
                    static_cast<int>(spec.position->y));
  }
  gtk_window_set_resizable(window_, spec.resizable);
  gtk_window_set_deletable(window_, spec.closable);
  gtk_window_set_decorated(window_, spec.decorations);
  gtk_window_set_keep_above(window_, spec.always_on_top);
  if (spec.visible_on_all_workspaces) {
    gtk_window_stick(window_);
  }
  gtk_window_set_skip_taskbar_hint(window_, spec.skip_taskbar);
  gtk_window_set_accept_focus(window_, spec.focusable);
  gtk_window_set_focus_on_map(window_, spec.focused && spec.focusable);
  if (owner != nullptr) {
    gtk_window_set_transient_for(window_, owner);
  }
  if (spec.icon) {
    if (GdkPixbuf* icon = pixbuf_of(*spec.icon)) {
      gtk_window_set_icon(window_, icon);
      g_object_unref(icon);
    }
  }
  if (spec.theme) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 *spec.theme == Theme::Dark, nullptr);
  }
  if (spec.transparent) {
    GdkScreen* screen = gtk_window_get_screen(window_);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
      gtk_widget_set_visual(GTK_WIDGET(window_), visual);
    }
    gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  for (const auto& script : spec.initialization_scripts) {
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
  }
  const auto* link = static_cast<const OpenerLink*>(spec.opener.get());
  if (link != nullptr && link->view != nullptr) {
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", link->view,
                                         "user-content-manager", content, nullptr));
  } else {
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", backend.context(),
                                         "user-content-manager", content, nullptr));
  }
  // Our own reference: the view outlives its window's destruction until this object goes.
  g_object_ref_sink(view_);
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  if (spec.transparent || spec.background_color) {
    GdkRGBA colour{0, 0, 0, 0};
    if (spec.background_color) {
      colour = {spec.background_color->red / 255.0, spec.background_color->green / 255.0,
                spec.background_color->blue / 255.0, spec.background_color->alpha / 255.0};
    }
    webkit_web_view_set_background_color(view_, &colour);
  }
  g_object_set_data(G_OBJECT(view_), "nrv-window", this);
  fixed_size_ = spec.inner_size.has_value();
  if (spec.app_menu) {
    menu_box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_end(GTK_BOX(menu_box_), GTK_WIDGET(view_), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_), menu_box_);
    gtk_widget_show(menu_box_);
    backend.add_menu_window(this);
    if (backend.app_menu()) {
      set_menu_bar(&*backend.app_menu());
    }
  } else {
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  }
  gtk_widget_show(GTK_WIDGET(view_));

  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkWebWindow::on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&GtkWebWindow::on_create), this);
  g_signal_connect(view_, "close", G_CALLBACK(&GtkWebWindow::on_view_close), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkWebWindow::on_load_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(&GtkWebWindow::on_load_failed), this);
  g_signal_connect(view_, "user-message-received", G_CALLBACK(&GtkWebWindow::on_user_message),
                   this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(&GtkWebWindow::on_permission), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkWebWindow::on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&GtkWebWindow::on_destroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(&GtkWebWindow::on_configure), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(&GtkWebWindow::on_focus), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(&GtkWebWindow::on_focus), this);

  // A page's window.open() may ask for a size and place; WebKit knows them once the new view
  // is ready to show.
  if (link != nullptr) {
    g_signal_connect(view_, "ready-to-show", G_CALLBACK(+[](WebKitWebView* view, gpointer data) {
                       auto* self = static_cast<GtkWebWindow*>(data);
                       GdkRectangle asked{};
                       webkit_window_properties_get_geometry(
                           webkit_web_view_get_window_properties(view), &asked);
                       if (self->destroyed_) {
                         return;
                       }
                       if (asked.width > 0 && asked.height > 0 && !self->fixed_size_) {
                         gtk_window_resize(self->window_, asked.width, asked.height);
                       }
                       if (asked.x != 0 || asked.y != 0) {
                         gtk_window_move(self->window_, asked.x, asked.y);
                       }
                     }),
                     this);
  }
  // A window for window.open() gets its page from WebKit, which loads the request itself (the
  // new-window handler has judged that one already).
  if (link != nullptr) {
    first_load_pending_ = true;
  } else if (!spec.url.empty()) {
    first_load_pending_ = true;
    first_load_uri_ = spec.url;
    webkit_web_view_load_uri(view_, spec.url.c_str());
  }
}

GtkWebWindow::~GtkWebWindow() {
  if (menu_box_ != nullptr) {
    backend_.remove_menu_window(this);
  }
  if (accel_group_ != nullptr) {
    g_object_unref(accel_group_);
  }
  // No callback may follow Destroyed, nor reach a released window.
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(window_, this);
  g_object_set_data(G_OBJECT(view_), "nrv-window", nullptr);
  if (!destroyed_) {
    destroyed_ = true;
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
  g_object_unref(view_);
  g_object_unref(window_);
}

gboolean GtkWebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (self->destroyed_) {
    return FALSE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    // WebKit asks here for subframe loads too and does not say which frame a navigation is
    // for. Loads WebKit carries out are judged when the main frame starts them (load-changed,
    // which is the main frame's alone); only addresses WebKit cannot load itself (mailto:, other
    // programs' schemes) are judged here, as they never start a load.
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    if (uri == nullptr) {
      return FALSE;
    }
    if (loads_itself(uri)) {
      // The main frame's load (if this is one) is judged when it starts, under this address.
      self->last_action_uri_ = uri;
      return FALSE;
    }
    if (!self->observer_->on_navigation(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    // A load refused when it started may still get its response before the stop takes hold.
    if (self->load_refused_ &&
        webkit_response_policy_decision_is_main_frame_main_resource(response)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
      webkit_policy_decision_download(decision);
      return TRUE;
    }
  }
  return FALSE;
}

void GtkWebWindow::set_menu_bar(const Menu* menu) {
  if (menu_box_ == nullptr || destroyed_) {
    return;
  }
  if (menu_bar_ != nullptr) {
    gtk_widget_destroy(menu_bar_);
    menu_bar_ = nullptr;
  }
  if (accel_group_ != nullptr) {
    gtk_window_remove_accel_group(window_, accel_group_);
    g_object_unref(accel_group_);
    accel_group_ = nullptr;
  }
  if (menu == nullptr) {
    return;
  }
  accel_group_ = gtk_accel_group_new();
  gtk_window_add_accel_group(window_, accel_group_);
  gtk::MenuBarActions actions;
  actions.custom = [this](const std::string& id) {
    if (!destroyed_ && backend_.observer() != nullptr) {
      backend_.observer()->on_menu_event(id);
    }
  };
  actions.standard = [this](StandardItem which) { standard_action(which); };
  menu_bar_ = gtk::build_menu_bar(*menu, accel_group_, actions);
  gtk_box_pack_start(GTK_BOX(menu_box_), menu_bar_, FALSE, FALSE, 0);
}

void GtkWebWindow::standard_action(StandardItem which) {
  if (destroyed_) {
    return;
  }
  // Editing acts on the page in this window: the web view is the window's one focusable part.
  const char* editing = nullptr;
  switch (which) {
    case StandardItem::Undo:
      editing = WEBKIT_EDITING_COMMAND_UNDO;
      break;
    case StandardItem::Redo:
      editing = WEBKIT_EDITING_COMMAND_REDO;
      break;
    case StandardItem::Cut:
      editing = WEBKIT_EDITING_COMMAND_CUT;
      break;
    case StandardItem::Copy:
      editing = WEBKIT_EDITING_COMMAND_COPY;
      break;
    case StandardItem::Paste:
      editing = WEBKIT_EDITING_COMMAND_PASTE;
      break;
    case StandardItem::SelectAll:
      editing = WEBKIT_EDITING_COMMAND_SELECT_ALL;
      break;
    case StandardItem::Fullscreen:
      (void)set_fullscreen(!fullscreen_);
      return;
    case StandardItem::Minimize:
      (void)minimize();
      return;
    case StandardItem::Maximize:
      if (gtk_window_is_maximized(window_)) {
        (void)unmaximize();
      } else {
        (void)maximize();
      }
      return;
    case StandardItem::CloseWindow:
      (void)close();
      return;
  }
  webkit_web_view_execute_editing_command(view_, editing);
}

GtkWidget* GtkWebWindow::on_create(WebKitWebView* view, WebKitNavigationAction* action,
                                   gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (self->destroyed_) {
    return nullptr;
  }
  NewWindowRequest request;
  WebKitURIRequest* uri_request = webkit_navigation_action_get_request(action);
  if (uri_request != nullptr && webkit_uri_request_get_uri(uri_request) != nullptr) {
    request.url = webkit_uri_request_get_uri(uri_request);
  }
  auto link = std::make_shared<OpenerLink>();
  link->view = view;
  request.features.opener = link;
  NativeWindow* answer = self->observer_->on_new_window(request);
  auto* created = dynamic_cast<GtkWebWindow*>(answer);
  if (created == nullptr || !created->alive()) {
    return nullptr;
  }
  return GTK_WIDGET(created->view());
}

void GtkWebWindow::on_view_close(WebKitWebView*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  (void)self->close();
}

void GtkWebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (self->destroyed_) {
    return;
  }
  if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED) {
    self->judge_main_frame_load(event == WEBKIT_LOAD_STARTED);
    return;
  }
  const char* uri = webkit_web_view_get_uri(view);
  const std::string url = uri != nullptr ? uri : "";
  // Reported once the navigation is accepted and its document replaces the one before (a
  // refused navigation leaves the page as it was, listeners and all).
  if (event == WEBKIT_LOAD_COMMITTED) {
    const std::string error_page = std::exchange(self->late_error_page_uri_, std::string());
    std::string superseding = std::exchange(self->superseding_uri_, std::string());
    if (!error_page.empty() && url == error_page && !superseding.empty() && superseding != url) {
      // WebKit's error page for the failed load came in late and took the place of the load the
      // application started since: the application's address goes in again.
      webkit_web_view_load_uri(view, superseding.c_str());
      self->superseding_uri_ = std::move(superseding);
    }
    self->observer_->on_page_load(url, PageLoadEvent::Started);
  } else if (event == WEBKIT_LOAD_FINISHED) {
    self->observer_->on_page_load(url, PageLoadEvent::Finished);
  }
}

// The main frame starts loading an address, or a server sends it on to another: the window's
// navigation handler decides before any of it is shown, and, for an unreachable server, before
// any response, so the application can watch the address it wanted. (WebKit's navigation
// actions cannot serve here: they come for subframes too, with no word of the frame.) The
// request may already be on its way; a refused load is stopped and its response refused.
void GtkWebWindow::judge_main_frame_load(bool started) {
  std::string uri = std::exchange(last_action_uri_, std::string());
  if (started && !error_page_uri_.empty()) {
    // WebKit's error page for a failed load comes under the failed address, asked by no one.
    const std::string error_page = std::exchange(error_page_uri_, std::string());
    const char* active = webkit_web_view_get_uri(view_);
    if (active != nullptr && error_page == active && uri != error_page) {
      load_refused_ = false;
      return;
    }
  }
  if (uri.empty()) {
    const char* active = webkit_web_view_get_uri(view_);
    if (active == nullptr) {
      return;
    }
    uri = active;
  }
  if (started) {
    load_refused_ = false;
    if (!superseding_uri_.empty() && superseding_uri_ != uri) {
      // Another load took over from the one the application started.
      superseding_uri_.clear();
    }
    if (std::exchange(first_load_pending_, false) &&
        (first_load_uri_.empty() || first_load_uri_ == uri)) {
      return;
    }
  } else if (!superseding_uri_.empty()) {
    // The application's load goes on under the address its server sent it to.
    superseding_uri_ = uri;
  }
  if (!observer_->on_navigation(uri) && !destroyed_) {
    load_refused_ = true;
    if (superseding_uri_ == uri) {
      superseding_uri_.clear();
    }
    webkit_web_view_stop_loading(view_);
  }
}

gboolean GtkWebWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, const char* failing_uri,
                                      GError* error, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (self->destroyed_ || failing_uri == nullptr ||
      g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      error->domain == WEBKIT_POLICY_ERROR) {
    return FALSE;
  }
  // The navigation was judged when it started (the application's load watch, if it keeps one,
  // puts its own page in place of WebKit's). A load the application has already sent the view
  // on from keeps its place: WebKit's error page would cancel it.
  if (!self->superseding_uri_.empty() && self->superseding_uri_ != failing_uri) {
    return TRUE;
  }
  // The error page WebKit loads next for the same address is not judged again.
  self->error_page_uri_ = failing_uri;
  self->late_error_page_uri_ = failing_uri;
  return FALSE;
}

gboolean GtkWebWindow::on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (g_strcmp0(webkit_user_message_get_name(message), kPageMessageName) != 0) {
    return FALSE;
  }
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (self->destroyed_ || parameters == nullptr ||
      !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssb)"))) {
    return TRUE;
  }
  const char* text = nullptr;
  const char* frame_url = nullptr;
  gboolean main_frame = FALSE;
  g_variant_get(parameters, "(&s&sb)", &text, &frame_url, &main_frame);
  self->observer_->on_page_message(PageMessage{text, frame_url, main_frame != FALSE});
  return TRUE;
}

gboolean GtkWebWindow::on_permission(WebKitWebView*, WebKitPermissionRequest* request,
                                     gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (self->destroyed_) {
    webkit_permission_request_deny(request);
    return TRUE;
  }
  PermissionKind kind = PermissionKind::Other;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    kind = webkit_user_media_permission_is_for_video_device(media) ? PermissionKind::Camera
                                                                   : PermissionKind::Microphone;
  } else if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) {
    kind = PermissionKind::Geolocation;
  } else if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
    kind = PermissionKind::Notifications;
  } else if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) {
    kind = PermissionKind::ClipboardRead;
  }
  if (self->observer_->on_permission_request(kind)) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

gboolean GtkWebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (!self->destroyed_) {
    WindowEvent event;
    event.kind = WindowEvent::Kind::CloseRequested;
    self->observer_->on_window_event(event);
  }
  return FALSE;  // and GTK destroys the window
}

void GtkWebWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (self->destroyed_) {
    return;
  }
  self->destroyed_ = true;
  WindowEvent event;
  event.kind = WindowEvent::Kind::Destroyed;
  self->observer_->on_window_event(event);
}

gboolean GtkWebWindow::on_configure(GtkWidget*, GdkEventConfigure* configure, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (self->destroyed_) {
    return FALSE;
  }
  const double scale = self->scale();
  const PhysicalPosition position{static_cast<std::int32_t>(configure->x * scale),
                                  static_cast<std::int32_t>(configure->y * scale)};
  const PhysicalSize size{static_cast<std::uint32_t>(configure->width * scale),
                          static_cast<std::uint32_t>(configure->height * scale)};
  if (position != self->last_position_) {
    self->last_position_ = position;
    WindowEvent event;
    event.kind = WindowEvent::Kind::Moved;
    event.position = position;
    self->observer_->on_window_event(event);
  }
  if (!self->destroyed_ && size != self->last_size_) {
    self->last_size_ = size;
    WindowEvent event;
    event.kind = WindowEvent::Kind::Resized;
    event.size = size;
    self->observer_->on_window_event(event);
  }
  return FALSE;
}

gboolean GtkWebWindow::on_focus(GtkWidget* widget, GdkEventFocus* focus, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  // A global shortcut's key grab takes the keyboard away for as long as its keys are down, and
  // GDK reports that as a focus-out; the focus itself never left, so nothing is reported.
  if (focus->in == 0 && x11_focus_within(widget)) {
    return FALSE;
  }
  if (!self->destroyed_) {
    WindowEvent event;
    event.kind = WindowEvent::Kind::Focused;
    event.focused = focus->in != 0;
    self->observer_->on_window_event(event);
  }
  return FALSE;
}

std::expected<std::string, std::string> GtkWebWindow::url() {
  if (auto ok = check(); !ok) {
    return std::unexpected(ok.error());
  }
  const char* uri = webkit_web_view_get_uri(view_);
  return std::string(uri != nullptr ? uri : "");
}

std::expected<void, std::string> GtkWebWindow::navigate(const std::string& url) {
  if (auto ok = check(); !ok) {
    return ok;
  }
  superseding_uri_ = url;
  webkit_web_view_load_uri(view_, url.c_str());
  return {};
}

std::expected<void, std::string> GtkWebWindow::reload() {
  if (auto ok = check(); !ok) {
    return ok;
  }
  webkit_web_view_reload(view_);
  return {};
}

std::expected<void, std::string> GtkWebWindow::show() {
  if (auto ok = check(); !ok) {
    return ok;
  }
  gtk_widget_show(GTK_WIDGET(window_));
  return {};
}

std::expected<void, std::string> GtkWebWindow::hide() {
  if (auto ok = check(); !ok) {
    return ok;
  }
  gtk_widget_hide(GTK_WIDGET(window_));
  return {};
}

std::expected<void, std::string> GtkWebWindow::minimize() {
  if (auto ok = check(); !ok) {
    return ok;
  }
  gtk_window_iconify(window_);
  return {};
}

std::expected<void, std::string> GtkWebWindow::unminimize() {
  if (auto ok = check(); !ok) {
    return ok;
  }
  gtk_window_deiconify(window_);
  return {};
}

std::expected<void, std::string> GtkWebWindow::maximize() {
  if (auto ok = check(); !ok) {
    return ok;
  }
  gtk_window_maximize(window_);
  return {};
}

std::expected<void, std::string> GtkWebWindow::unmaximize() {
  if (auto ok = check(); !ok) {
    return ok;
  }
  gtk_window_unmaximize(window_);
  return {};
}

std::expected<void, std::string> GtkWebWindow::set_focus() {
  if (auto ok = check(); !ok) {
    return ok;
  }
  gtk_window_present(window_);
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  return {};
}

std::expected<void, std::string> GtkWebWindow::close() {
  if (auto ok = check(); !ok) {
    return ok;
  }
  WindowEvent event;
  event.kind = WindowEvent::Kind::CloseRequested;
  observer_->on_window_event(event);
  if (!destroyed_) {
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
  return {};
}

std::expected<void, std::string> GtkWebWindow::destroy() {
  if (auto ok = check(); !ok) {
    return ok;
  }
  gtk_widget_destroy(GTK_WIDGET(window_));
  return {};
}

std::expected<bool, std::string> GtkWebWindow::is_visible() {
  if (auto ok = check(); !ok) {
    return std::unexpected(ok.error());
  }
  return gtk_widget_get_visible(GTK_WIDGET(window_)) != FALSE;
}

std::expected<bool, std::string> GtkWebWindow::is_minimized() {
  if (auto ok = check(); !ok) {
    return std::unexpected(ok.error());
  }
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  return gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

std::expected<bool, std::string> GtkWebWindow::is_maximized() {
  if (auto ok = check(); !ok) {
    return std::unexpected(ok.error());
  }
  return gtk_window_is_maximized(window_) != FALSE;
}

std::expected<bool, std::string> GtkWebWindow::is_fullscreen() {
  if (auto ok = check(); !ok) {
    return std::unexpected(ok.error());
  }
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (gdk != nullptr) {
    return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  }
  return fullscreen_;
}

std::expected<bool, std::string> GtkWebWindow::is_decorated() {
  if (auto ok = check(); !ok) {
    return std::unexpected(ok.error());
  }
  return gtk_window_get_decorated(window_) != FALSE;
}

std::expected<void, std::string> GtkWebWindow::set_fullscreen(bool on) {
  if (auto ok = check(); !ok) {
    return ok;
  }
  fullscreen_ = on;
  if (on) {
    gtk_window_fullscreen(window_);
  } else {
    gtk_window_unfullscreen(window_);
  }
  return {};
}

std::expected<void, std::string> GtkWebWindow::set_decorations(bool on) {
  if (auto ok = check(); !ok) {
    return ok;
  }
  gtk_window_set_decorated(window_, on);
  return {};
}

std::expected<PhysicalPosition, std::string> GtkWebWindow::outer_position() {
  if (auto ok = check(); !ok) {
    return std::unexpected(ok.error());
  }
  int x = 0;
  int y = 0;
  gtk_window_get_position(window_, &x, &y);
  const double s = scale();
  return PhysicalPosition{static_cast<std::int32_t>(x * s), static_cast<std::int32_t>(y * s)};
}

std::expected<PhysicalSize, std::string> GtkWebWindow::outer_size() {
  if (auto ok = check(); !ok) {
    return std::unexpected(ok.error());
  }
  int width = 0;
  int height = 0;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (gdk != nullptr) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    width = frame.width;
    height = frame.height;
  } else {
    gtk_window_get_size(window_, &width, &height);
  }
  const double s = scale();
  return PhysicalSize{static_cast<std::uint32_t>(width * s),
                      static_cast<std::uint32_t>(height * s)};
}

std::expected<PhysicalSize, std::string> GtkWebWindow::inner_size() {
  if (auto ok = check(); !ok) {
    return std::unexpected(ok.error());
  }
  int width = 0;
  int height = 0;
  gtk_window_get_size(window_, &width, &height);
  const double s = scale();
  return PhysicalSize{static_cast<std::uint32_t>(width * s),
                      static_cast<std::uint32_t>(height * s)};
}

std::expected<double, std::string> GtkWebWindow::scale_factor() {
  if (auto ok = check(); !ok) {
    return std::unexpected(ok.error());
  }
  return scale();
}

std::expected<void, std::string> GtkWebWindow::set_position(const Position& position) {
  if (auto ok = check(); !ok) {
    return ok;
  }
  double x = 0;
  double y = 0;
  if (const auto* logical = std::get_if<LogicalPosition>(&position)) {
    x = logical->x;
    y = logical->y;
  } else {
    const auto& physical = std::get<PhysicalPosition>(position);
    x = physical.x / scale();
    y = physical.y / scale();
  }
  gtk_window_move(window_, static_cast<int>(x), static_cast<int>(y));
  return {};
}

std::expected<void, std::string> GtkWebWindow::set_size(const Size& size) {
  if (auto ok = check(); !ok) {
    return ok;
  }
  double width = 0;
  double height = 0;
  if (const auto* logical = std::get_if<LogicalSize>(&size)) {
    width = logical->width;
    height = logical->height;
  } else {
    const auto& physical = std::get<PhysicalSize>(size);
    width = physical.width / scale();
    height = physical.height / scale();
  }
  gtk_window_resize(window_, std::max(1, static_cast<int>(width)),
                    std::max(1, static_cast<int>(height)));
  return {};
}

std::expected<void, std::string> GtkWebWindow::set_ignore_cursor_events(bool on) {
  if (auto ok = check(); !ok) {
    return ok;
  }
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (gdk == nullptr) {
    gtk_widget_realize(GTK_WIDGET(window_));
    gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  }
  if (gdk == nullptr) {
    return std::unexpected(std::string("the window has no surface"));
  }
  if (on) {
    cairo_region_t* empty = cairo_region_create();
    gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
    cairo_region_destroy(empty);
  } else {
    gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
  }
  return {};
}

std::expected<void, std::string> GtkWebWindow::start_dragging() {
  if (auto ok = check(); !ok) {
    return ok;
  }
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) {
    return std::unexpected(std::string("no pointer device"));
  }
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
  return {};
}

std::expected<void, std::string> GtkWebWindow::evaluate_script(const std::string& script) {
  if (auto ok = check(); !ok) {
    return ok;
  }
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
  return {};
}

void GtkWebWindow::cookies_for_url(
    const std::string& url,
    std::function<void(std::expected<std::vector<Cookie>, std::string>)> done) {
  if (destroyed_) {
    done(std::unexpected(std::string("window destroyed")));
    return;
  }
  WebKitWebsiteDataManager* data = webkit_web_view_get_website_data_manager(view_);
  WebKitCookieManager* manager = webkit_website_data_manager_get_cookie_manager(data);
  using Done = std::function<void(std::expected<std::vector<Cookie>, std::string>)>;
  webkit_cookie_manager_get_cookies(
      manager, url.c_str(), nullptr,
      [](GObject* source, GAsyncResult* result, gpointer boxed) {
        std::unique_ptr<Done> callback(static_cast<Done*>(boxed));
        GError* error = nullptr;
        GList* list =
            webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
        if (error != nullptr) {
          std::string text = error->message;
          g_clear_error(&error);
          (*callback)(std::unexpected(text));
          return;
        }
        std::vector<Cookie> cookies;
        for (GList* item = list; item != nullptr; item = item->next) {
          auto* cookie = static_cast<SoupCookie*>(item->data);
          Cookie out;
          out.name = soup_cookie_get_name(cookie);
          out.value = soup_cookie_get_value(cookie);
          out.domain =
              soup_cookie_get_domain(cookie) != nullptr ? soup_cookie_get_domain(cookie) : "";
          out.path = soup_cookie_get_path(cookie) != nullptr ? soup_cookie_get_path(cookie) : "";
          out.secure = soup_cookie_get_secure(cookie) != FALSE;
          out.http_only = soup_cookie_get_http_only(cookie) != FALSE;
          cookies.push_back(std::move(out));
        }
        g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
        (*callback)(std::move(cookies));
      },
      new Done(std::move(done)));
}

// --- single instance ---

InstanceRole GtkBackend::claim_single_instance(
    const std::string& identifier, const std::vector<std::string>& arguments,
    const std::filesystem::path& working_folder,
    std::function<void(std::vector<std::string>, std::filesystem::path)> on_second_launch) {
  auto folder = gtk::instance_folder(identifier);
  if (!folder) {
    // Better two instances than none.
    nrv::log_error(kLog, "single instance: {}", folder.error());
    return InstanceRole::Primary;
  }
  auto claimed = instance_.claim(*folder, identifier);
  if (!claimed) {
    nrv::log_error(kLog, "single instance: {}", claimed.error());
    return InstanceRole::Primary;
  }
  if (!*claimed) {
    auto sent = gtk::send_hand_over(*folder, identifier, {arguments, working_folder});
    if (!sent) {
      nrv::log_warn(kLog, "single instance: {}", sent.error());
    }
    return InstanceRole::Secondary;
  }
  second_launch_ = std::move(on_second_launch);
  g_unix_fd_add(
      instance_.listen_fd(), G_IO_IN,
      [](gint, GIOCondition, gpointer data) -> gboolean {
        auto* self = static_cast<GtkBackend*>(data);
        if (auto hand_over = self->instance_.accept_one(); hand_over && self->second_launch_) {
          self->second_launch_(std::move(hand_over->arguments),
                               std::move(hand_over->working_folder));
        }
        return G_SOURCE_CONTINUE;
      },
      this);
  return InstanceRole::Primary;
}

// --- dialogs ---

// Our own response ids: GTK's DELETE_EVENT (closing, Escape) is none of them, so it is never a yes.
constexpr int kConfirmResponse = 1;
constexpr int kCancelResponse = 2;

namespace {

// A message dialog without buttons yet: kind, title, message, parent.
GtkWidget* new_message_dialog(const MessageDialog& dialog, NativeWindow* parent) {
  GtkWindow* parent_window = nullptr;
  if (auto* window = dynamic_cast<GtkWebWindow*>(parent); window != nullptr && window->alive()) {
    parent_window = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(window->view())));
  }
  GtkMessageType type = GTK_MESSAGE_INFO;
  if (dialog.kind == MessageDialog::Kind::Warning) {
    type = GTK_MESSAGE_WARNING;
  } else if (dialog.kind == MessageDialog::Kind::Error) {
    type = GTK_MESSAGE_ERROR;
  }
  GtkWidget* widget = gtk_message_dialog_new(parent_window, GTK_DIALOG_DESTROY_WITH_PARENT, type,
                                             GTK_BUTTONS_NONE, "%s", dialog.message.c_str());
  gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
  return widget;
}

}  // namespace

void GtkBackend::show_message_dialog(const MessageDialog& dialog, NativeWindow* parent,
                                     std::function<void(bool)> answer) {
  GtkWidget* widget = new_message_dialog(dialog, parent);
  std::string ok_label = "OK";
  std::string cancel_label = "Cancel";
  if (dialog.buttons == MessageDialog::Buttons::YesNo) {
    ok_label = "Yes";
    cancel_label = "No";
  }
  ok_label = dialog.ok_label.value_or(ok_label);
  cancel_label = dialog.cancel_label.value_or(cancel_label);
  if (dialog.buttons != MessageDialog::Buttons::Ok) {
    gtk_dialog_add_button(GTK_DIALOG(widget), cancel_label.c_str(), kCancelResponse);
  }
  gtk_dialog_add_button(GTK_DIALOG(widget), ok_label.c_str(), kConfirmResponse);
  gtk_dialog_set_default_response(GTK_DIALOG(widget), kConfirmResponse);
  auto* boxed = new std::function<void(bool)>(std::move(answer));
  g_signal_connect_data(
      widget, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* callback = static_cast<std::function<void(bool)>*>(data);
        auto deliver = std::move(*callback);
        *callback = nullptr;
        gtk_widget_destroy(GTK_WIDGET(d));
        if (deliver) {
          deliver(response == kConfirmResponse);
        }
      }),
      boxed,
      [](gpointer data, GClosure*) {
        auto* callback = static_cast<std::function<void(bool)>*>(data);
        // Destroyed without an answer (its parent went): that is a no.
        if (*callback) {
          (*callback)(false);
        }
        delete callback;
      },
      G_CONNECT_DEFAULT);
  gtk_widget_show(widget);
}

// Button i answers with the response id i + 1: GTK's own ids (DELETE_EVENT for closing and
// Escape) are all negative, so they never stand for a button.
void GtkBackend::show_choice_dialog(const MessageDialog& dialog,
                                    const std::vector<std::string>& buttons, NativeWindow* parent,
                                    std::function<void(DialogChoice)> answer) {
  GtkWidget* widget = new_message_dialog(dialog, parent);
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    gtk_dialog_add_button(GTK_DIALOG(widget), buttons[i].c_str(), static_cast<gint>(i + 1));
  }
  struct Pending {
    std::function<void(DialogChoice)> answer;
    std::size_t count;
  };
  auto* boxed = new Pending{std::move(answer), buttons.size()};
  g_signal_connect_data(
      widget, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* pending = static_cast<Pending*>(data);
        auto deliver = std::move(pending->answer);
        pending->answer = nullptr;
        gtk_widget_destroy(GTK_WIDGET(d));
        if (!deliver) {
          return;
        }
        DialogChoice choice;
        if (response >= 1 && static_cast<std::size_t>(response) <= pending->count) {
          choice = static_cast<std::size_t>(response) - 1;
        }
        deliver(choice);
      }),
      boxed,
      [](gpointer data, GClosure*) {
        auto* pending = static_cast<Pending*>(data);
        // Destroyed without an answer (its parent went): no button was pressed.
        if (pending->answer) {
          pending->answer(std::nullopt);
        }
        delete pending;
      },
      G_CONNECT_DEFAULT);
  gtk_widget_show(widget);
}

// --- tray ---

// The ayatana indicator: a menu only (most hosts give it no click and no tooltip). Without a
// StatusNotifier host it falls back to an XEmbed icon, or shows nowhere: neither is an error.
class GtkTray final : public NativeTray {
 public:
  GtkTray(GtkBackend& backend, const TraySpec& spec, TrayObserver& observer)
      : backend_(backend), observer_(&observer), folder_(make_icon_folder()) {
    indicator_ = app_indicator_new(("nrv-" + spec.id).c_str(), "application-x-executable",
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    (void)set_icon(spec.icon);
    (void)set_menu(spec.menu);
    (void)set_tooltip(spec.tooltip);
  }
  ~GtkTray() override {
    g_object_unref(indicator_);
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
    app_indicator_set_menu(indicator_, GTK_MENU(widget));
    return {};
  }
  std::expected<void, std::string> set_tooltip(const std::optional<std::string>& text) override {
    app_indicator_set_title(indicator_, text ? text->c_str() : nullptr);
    return {};
  }
  std::expected<void, std::string> set_icon(const std::optional<RgbaImage>& image) override {
    if (!image || folder_.empty()) {
      return {};
    }
    GdkPixbuf* pixbuf = pixbuf_of(*image);
    if (pixbuf == nullptr) {
      return std::unexpected(std::string("not a usable icon"));
    }
    // The indicator takes icons by name from a folder: each change gets a new name, or hosts
    // keep showing the old picture.
    const std::string name = fmt::format("tray-{}", ++icon_count_);
    GError* error = nullptr;
    const bool saved =
        gdk_pixbuf_save(pixbuf, (folder_ / (name + ".png")).c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
      std::string text = error != nullptr ? error->message : "unknown error";
      g_clear_error(&error);
      return std::unexpected(text);
    }
    app_indicator_set_icon_theme_path(indicator_, folder_.c_str());
    app_indicator_set_icon_full(indicator_, name.c_str(), "");
    return {};
  }

 private:
  static std::filesystem::path make_icon_folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "nrv-tray-XXXXXX").string();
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
        g_object_set_data_full(G_OBJECT(widget), "nrv-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* activated, gpointer data) {
                           auto* backend = static_cast<GtkBackend*>(data);
                           const auto* id = static_cast<const char*>(
                               g_object_get_data(G_OBJECT(activated), "nrv-id"));
                           if (id != nullptr && backend->observer() != nullptr) {
                             backend->observer()->on_menu_event(id);
                           }
                         }),
                         &backend_);
      }
      gtk_menu_shell_append(shell, widget);
    }
  }

  GtkBackend& backend_;
  TrayObserver* observer_;
  AppIndicator* indicator_ = nullptr;
  std::filesystem::path folder_;
  int icon_count_ = 0;
};

std::expected<std::unique_ptr<NativeTray>, std::string> GtkBackend::create_tray(
    const TraySpec& spec, TrayObserver& observer) {
  return std::make_unique<GtkTray>(*this, spec, observer);
}

// --- global shortcuts ---

std::expected<void, std::string> GtkBackend::register_global_shortcut(
    const Accelerator& accelerator, std::function<void(bool pressed)> handler) {
  static bool initialised = false;
  if (!initialised) {
    keybinder_init();
    initialised = true;
  }
  std::string keystring;
  if (accelerator.modifiers & Accelerator::Control) keystring += "<Control>";
  if (accelerator.modifiers & Accelerator::Alt) keystring += "<Alt>";
  if (accelerator.modifiers & Accelerator::Shift) keystring += "<Shift>";
  if (accelerator.modifiers & Accelerator::Super) keystring += "<Super>";
  std::string key = accelerator.key;
  static const std::map<std::string, std::string> names = {
      {"Enter", "Return"},   {"Escape", "Escape"},      {"Backspace", "BackSpace"},
      {"PageUp", "Page_Up"}, {"PageDown", "Page_Down"}, {"Space", "space"}};
  if (const auto found = names.find(key); found != names.end()) {
    key = found->second;
  } else if (key.size() == 1) {
    const guint value = gdk_unicode_to_keyval(static_cast<guint32>(key[0]));
    const char* name = gdk_keyval_name(gdk_keyval_to_lower(value));
    if (name != nullptr) {
      key = name;
    }
  }
  keystring += key;
  auto* boxed = new std::function<void(bool)>(std::move(handler));
  // keybinder reports presses only; a release is reported right after, so a handler that acts
  // on either sees one of each.
  if (!keybinder_bind_full(
          keystring.c_str(),
          +[](const char*, void* data) {
            auto* callback = static_cast<std::function<void(bool)>*>(data);
            (*callback)(true);
            (*callback)(false);
          },
          boxed, nullptr)) {
    delete boxed;
    return std::unexpected(fmt::format("{} is already registered", accelerator_text(accelerator)));
  }
  shortcut_handlers_.push_back(boxed);
  return {};
}

}  // namespace

std::expected<std::shared_ptr<Backend>, std::string> make_platform_backend() {
  // Global shortcuts and window placement need X11; under Wayland run through XWayland.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(std::string("cannot open the display"));
  }
  return std::shared_ptr<Backend>(std::make_shared<GtkBackend>());
}

}  // namespace nrv::framework
